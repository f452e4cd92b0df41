/* Shared chrome of every page: sidebar and navigation, page heads, theme, language, toast,
 * switches and select boxes. Outside text always goes in as text, never as markup. */
(function () {
  'use strict';

  var HEAD = {
    devices: { zh: ['设备', '一套键鼠，穿越多台电脑'], en: ['Devices', 'One keyboard and mouse, across computers'] },
    settings: { zh: ['设置', '全部配置集中在这一页'], en: ['Settings', 'All configuration on one page'] },
    screen: {
      zh: ['看屏幕', '看另一台电脑的屏幕，应用还留在那台电脑上运行'],
      en: ['Screen', "See the other computer's screen; its apps stay there"]
    },
    logs: {
      zh: ['日志', '引擎与界面的实时日志，问题出现时当场可见'],
      en: ['Logs', 'Live engine and UI logs, problems visible as they happen']
    },
    about: { zh: ['关于', '版本与反馈'], en: ['About', 'Version and feedback'] }
  };

  var NAV = [
    { page: 'devices', file: 'devices.html', icon: 'layout-grid.svg', zh: '设备', en: 'Devices' },
    { page: 'screen', file: 'screen.html', icon: 'maximize.svg', zh: '看屏幕', en: 'Screen' },
    { page: 'settings', file: 'settings.html', icon: 'settings.svg', zh: '设置', en: 'Settings' },
    { page: 'logs', file: 'logs.html', icon: 'scroll-text.svg', zh: '日志', en: 'Logs' },
    { page: 'about', file: 'about.html', icon: 'info.svg', zh: '关于', en: 'About' }
  ];

  var THEME_LABELS = { light: '浅色', dark: '深色', system: '跟随系统' };

  function store(key, value) {
    try {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch (e) { /* storage may be unavailable; the page still works */ }
  }

  function stored(key) {
    try {
      return localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function lang() {
    return stored('qx-lang') === 'en' ? 'en' : 'zh';
  }

  function whenReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else fn();
  }

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  // Writes a text only when it differs: every write makes the page lay out and paint again,
  // and the status polls mostly bring what is already shown.
  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  // Runs fn every ms while the document is visible. A hidden window shows nothing, so its polls
  // pause; when it is shown again fn runs at once and then keeps its period. All polls of a
  // document keep time from one origin, so polls whose periods meet run in one wake-up of the
  // page rather than each in its own.
  var polls = [];
  var pollTimer = null;
  var pollOrigin = null;

  // A clock that only moves forward: a change of the wall clock must not hold the polls back.
  function clock() {
    return window.performance && performance.now ? performance.now() : Date.now();
  }

  function nextDue(ms, now) {
    return pollOrigin + ms * (Math.floor((now - pollOrigin) / ms) + 1);
  }

  function runPoll(fn) {
    try {
      fn();
    } catch (e) {
      setTimeout(function () { throw e; }, 0);  // reported like any other script error
    }
  }

  function schedulePolls() {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (document.hidden || !polls.length) return;
    var next = Infinity;
    polls.forEach(function (p) { next = Math.min(next, p.due); });
    pollTimer = setTimeout(duePolls, Math.max(0, next - clock()));
  }

  function duePolls() {
    pollTimer = null;
    var now = clock();
    polls.forEach(function (p) {
      if (p.due > now) return;
      p.due = nextDue(p.ms, now);
      runPoll(p.fn);
    });
    schedulePolls();
  }

  function every(fn, ms) {
    var now = clock();
    if (pollOrigin === null) {
      pollOrigin = now;
      document.addEventListener('visibilitychange', function () {
        if (document.hidden) {
          schedulePolls();
          return;
        }
        var shown = clock();
        polls.forEach(function (p) {
          p.due = nextDue(p.ms, shown);
          runPoll(p.fn);
        });
        schedulePolls();
      });
    }
    polls.push({ fn: fn, ms: ms, due: nextDue(ms, now) });
    schedulePolls();
  }

  function icon(name) {
    var img = el('img', 'icon');
    img.src = 'assets/icons/' + name;
    img.alt = '';
    return img;
  }

  // Page elements are found in the document and in the pages that the router keeps detached, so
  // a page's scripts find their elements even when another page was shown while they loaded.
  function detachedViews() {
    var views = typeof window.QX_pageViews === 'function' ? window.QX_pageViews() : [];
    return views.filter(function (v) { return !document.documentElement.contains(v); });
  }

  function byId(id) {
    var node = document.getElementById(id);
    if (node) return node;
    var views = detachedViews();
    for (var i = 0; i < views.length; i++) {
      node = views[i].querySelector('#' + id);
      if (node) return node;
    }
    return null;
  }

  function queryAll(selector) {
    var found = Array.prototype.slice.call(document.querySelectorAll(selector));
    detachedViews().forEach(function (v) {
      found = found.concat(Array.prototype.slice.call(v.querySelectorAll(selector)));
    });
    return found;
  }

  function go(page) {
    if (typeof window.QX_route === 'function') window.QX_route(page);
    else location.href = page + '.html';
  }

  function prefersDark() {
    return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  }

  function applyTheme(label) {
    var dark = label === '深色' || (label === '跟随系统' && prefersDark());
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    store('qx-theme', label);
  }

  // The text a failed command gives the user: the native side's own text, else the fallback.
  function failureText(err, fallback) {
    if (typeof err === 'string' && err) return err;
    if (err && typeof err.message === 'string' && err.message) return err.message;
    return fallback;
  }

  // What a settings change that the program refused to save tells the user.
  function saveFailedText(err) {
    return '设置没有保存：' + failureText(err, '原因不明') + '。页面已显示保存着的设置。';
  }

  var toastTimer = null;
  function toast(message) {
    var host = document.querySelector('.window') || document.body;
    var node = document.getElementById('qxToast');
    if (!node) {
      node = el('div', 'toast');
      node.id = 'qxToast';
      node.setAttribute('role', 'status');
    }
    if (node.parentNode !== host) host.appendChild(node);
    node.textContent = String(message);
    node.classList.add('show');
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      node.classList.remove('show');
      toastTimer = null;
    }, 1600);
  }

  function selectHTML(id, value, options, width) {
    var html = '<div class="select" id="' + escapeHtml(id) + '" data-value="' + escapeHtml(value) +
      '" data-width="' + (Number(width) || 112) + '">' +
      '<button type="button" class="select-btn"><span class="select-val">' + escapeHtml(value) + '</span>' +
      '<img class="icon" src="assets/icons/chevron-down.svg" alt=""></button><div class="select-list">';
    for (var i = 0; i < options.length; i++) {
      var selected = options[i] === value;
      html += '<div class="select-opt' + (selected ? ' selected' : '') + '" data-value="' + escapeHtml(options[i]) +
        '"><span>' + escapeHtml(options[i]) + '</span><span class="tick">' + (selected ? '✓' : '') + '</span></div>';
    }
    return html + '</div></div>';
  }

  function toggleHTML(on) {
    return '<button type="button" class="toggle" role="switch" aria-checked="' + (on ? 'true' : 'false') + '"></button>';
  }

  function pillHTML(text, green, id) {
    return '<button type="button" class="pill' + (green ? ' green' : '') + '"' +
      (id ? ' id="' + escapeHtml(id) + '"' : '') + '>' + escapeHtml(text) + '</button>';
  }

  function setSelectValue(id, value) {
    var box = typeof id === 'string' ? byId(id) : id;
    if (!box) return;
    box.setAttribute('data-value', value);
    var shown = box.querySelector('.select-val');
    if (shown) shown.textContent = value;
    var opts = box.querySelectorAll('.select-opt');
    for (var i = 0; i < opts.length; i++) {
      var on = opts[i].getAttribute('data-value') === value;
      opts[i].classList.toggle('selected', on);
      var tick = opts[i].querySelector('.tick');
      if (tick) tick.textContent = on ? '✓' : '';
    }
  }

  // Inline style attributes are refused by the page policy, so widths are set through the DOM.
  function applyWidths(root) {
    var boxes = root.querySelectorAll('.select[data-width]');
    for (var i = 0; i < boxes.length; i++) {
      var btn = boxes[i].querySelector('.select-btn');
      if (btn) btn.style.minWidth = boxes[i].getAttribute('data-width') + 'px';
    }
  }

  function fillSelects(root) {
    root = root || document;
    var slots = root.querySelectorAll('.sel-slot:not([data-filled])');
    for (var i = 0; i < slots.length; i++) {
      var slot = slots[i];
      var options = (slot.getAttribute('data-options') || '').split('|');
      slot.innerHTML = selectHTML(slot.getAttribute('data-id') || '', slot.getAttribute('data-value') || '',
        options, slot.getAttribute('data-width') || 112);
      slot.setAttribute('data-filled', '1');
      applyWidths(slot);
    }
  }

  function closeSelects(except) {
    var open = document.querySelectorAll('.select.open');
    for (var i = 0; i < open.length; i++) {
      if (open[i] !== except) open[i].classList.remove('open');
    }
  }

  // Registered in the capture phase so that a switch has flipped before any handler of its own runs.
  function onDocumentClick(event) {
    var target = event.target;
    if (!target || !target.closest) return;
    var sw = target.closest('.toggle');
    if (sw && !sw.disabled) {
      sw.setAttribute('aria-checked', sw.getAttribute('aria-checked') === 'true' ? 'false' : 'true');
    }
    var box = target.closest('.select');
    if (!box) {
      closeSelects(null);
      return;
    }
    var opt = target.closest('.select-opt');
    if (opt) {
      var value = opt.getAttribute('data-value');
      setSelectValue(box, value);
      box.classList.remove('open');
      if (typeof window.onSelectChange === 'function') window.onSelectChange(box.id, value);
      return;
    }
    if (target.closest('.select-btn')) {
      closeSelects(box);
      box.classList.toggle('open');
    }
  }

  function writeHead() {
    var page = document.body.getAttribute('data-page');
    var head = HEAD[page];
    if (!head) return;
    var texts = head[lang()];
    var title = document.querySelector('.page-title');
    var sub = document.querySelector('.page-sub');
    if (title) title.textContent = texts[0];
    if (sub) sub.textContent = texts[1];
  }

  function buildSidebar() {
    var side = document.getElementById('sidebar');
    if (!side || side.getAttribute('data-built')) return;
    side.setAttribute('data-built', '1');
    var en = lang() === 'en';
    var current = document.body.getAttribute('data-page');

    var brand = el('div', 'brand');
    var logo = el('img', 'brand-icon');
    logo.src = 'assets/app-icon.png';
    logo.alt = '';
    brand.appendChild(logo);
    brand.appendChild(el('span', 'brand-name', 'Quorvex'));
    side.appendChild(brand);

    var nav = el('nav', 'nav');
    for (var i = 0; i < NAV.length; i++) {
      var link = el('a', 'nav-link');
      link.href = NAV[i].file;
      link.setAttribute('data-page', NAV[i].page);
      link.appendChild(icon(NAV[i].icon));
      link.appendChild(el('span', 'nav-label', en ? NAV[i].en : NAV[i].zh));
      if (NAV[i].page === current) link.classList.add('active');
      nav.appendChild(link);
    }
    side.appendChild(nav);

    var foot = el('div', 'side-foot');
    var status = el('div', 'side-status');
    var dot = el('span', 'dot');
    dot.id = 'sideDot';
    var text = el('span', 'side-status-text', en ? 'Engine …' : '引擎状态 …');
    text.id = 'sideStatus';
    status.appendChild(dot);
    status.appendChild(text);
    var account = el('button', 'side-account', en ? 'Sign in' : '登录');
    account.type = 'button';
    account.id = 'sideAccount';
    account.addEventListener('click', function () { go('about'); });
    var version = el('div', 'side-version', 'v…');
    version.id = 'sideVersion';
    foot.appendChild(status);
    foot.appendChild(account);
    foot.appendChild(version);
    side.appendChild(foot);
    writeHead();
  }

  function addrHost(addr) {
    return addr ? String(addr).split(':')[0] : '';
  }

  // Whether the engine status speaks of machine m: by its id or name, or by the address it
  // was paired at (a peer that paired with this machine while the engine ran is named by its
  // address until the engine restarts).
  function isStatusPeer(status, m) {
    if (!status || !m) return false;
    if (status.peer_id && status.peer_id === m.id) return true;
    var names = [status.peer_name, status.controller, status.controlled_by];
    var host = addrHost(m.addr);
    for (var i = 0; i < names.length; i++) {
      if (!names[i]) continue;
      if (names[i] === m.name || (host && names[i] === host)) return true;
    }
    return false;
  }

  // The name to show for a machine the status names: the machine's own name when the status
  // gives the address it was paired at.
  function statusPeerLabel(label, machines) {
    if (!label) return label;
    var list = Array.isArray(machines) ? machines : [];
    for (var i = 0; i < list.length; i++) {
      if (list[i] && list[i].name && addrHost(list[i].addr) === label) return list[i].name;
    }
    return label;
  }

  function themeLabelOf(value) {
    return THEME_LABELS[value] || '';
  }

  window.QX_HEAD = HEAD;
  window.QX_NAV = NAV;
  window.QX_lang = lang;
  window.QX_whenReady = whenReady;
  window.QX_escapeHtml = escapeHtml;
  window.QX_el = el;
  window.QX_setText = setText;
  window.QX_every = every;
  window.QX_icon = icon;
  window.QX_store = store;
  window.QX_stored = stored;
  window.QX_themeLabel = themeLabelOf;
  window.QX_go = go;
  window.QX_byId = byId;
  window.QX_isStatusPeer = isStatusPeer;
  window.QX_statusPeerLabel = statusPeerLabel;
  window.QX_queryAll = queryAll;
  window.QX_fillSelects = fillSelects;
  window.applyTheme = applyTheme;
  window.toast = toast;
  window.QX_failureText = failureText;
  window.QX_saveFailedText = saveFailedText;
  window.setSelectValue = setSelectValue;
  window.selectHTML = selectHTML;
  window.toggleHTML = toggleHTML;
  window.pillHTML = pillHTML;

  document.addEventListener('click', onDocumentClick, true);

  whenReady(function () {
    applyTheme(stored('qx-theme') || '跟随系统');
    buildSidebar();
    fillSelects(document);
    var theme = document.getElementById('sel-theme');
    if (theme) setSelectValue(theme, stored('qx-theme') || '跟随系统');
    var language = document.getElementById('sel-lang');
    if (language) setSelectValue(language, lang() === 'en' ? 'English' : '简体中文');
  });
})();
