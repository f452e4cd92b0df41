/* Update flow: checks for a newer version, shows the result in the sidebar, the devices page's
 * banner and the about page, starts the installation and follows the native update events. */
(function () {
  'use strict';
  var CACHE_KEY = 'qx-update-result-v1';
  var result = null; // last check result of this session
  var view = null; // what the about card shows now
  var refs = {};
  var versionFilled = false;

  // Elements of pages that the router has detached are still updated through the kept reference.
  function ref(id) {
    var node = window.QX_byId(id);
    if (node) refs[id] = node;
    return refs[id] || null;
  }

  function cached() {
    if (result) return result;
    try {
      var parsed = JSON.parse(sessionStorage.getItem(CACHE_KEY));
      if (parsed && typeof parsed === 'object') result = parsed;
    } catch (e) { /* no cache */ }
    return result;
  }

  function remember(res) {
    result = res;
    try {
      sessionStorage.setItem(CACHE_KEY, JSON.stringify(res));
    } catch (e) { /* kept in memory only */ }
  }

  function setText(id, text) {
    var node = ref(id);
    if (node) node.textContent = text;
  }

  function setButton(id, label, enabled, shown) {
    var btn = ref(id);
    if (!btn) return;
    btn.textContent = label;
    btn.disabled = !enabled;
    btn.classList.toggle('hidden', !shown);
  }

  function renderChrome(state, res) {
    var link = document.querySelector('.nav-link[data-page="about"]');
    if (link) {
      var badge = link.querySelector('.badge');
      if (state === 'available' && !badge) link.appendChild(window.QX_el('span', 'badge', '1'));
      if (state !== 'available' && badge) badge.parentNode.removeChild(badge);
    }
    var banner = ref('updBanner');
    if (banner) {
      banner.classList.toggle('hidden', state !== 'available');
      if (state === 'available') {
        setText('updBannerText', '发现新版本 ' + res.latest + '（当前 ' + res.current + '），去关于页更新');
      }
    }
  }

  function render(res) {
    view = res;
    var state = res ? res.state : null;
    renderChrome(state, res || {});
    setButton('updCheck', '检查更新', true, true);
    var download = ref('updInstall');
    if (!res) {
      setText('updState', '尚未检查');
      return;
    }
    switch (state) {
      case 'checking':
        setText('updState', '正在检查更新…');
        setButton('updCheck', '检查中…', false, true);
        if (download) download.classList.add('hidden');
        break;
      case 'latest':
        setText('updState', '已是最新版本 ' + res.current);
        setText('updNotes', '');
        setText('updProgress', '');
        if (download) download.classList.add('hidden');
        break;
      case 'available':
        setText('updState', '发现新版本 ' + res.latest + (res.released_at ? '（发布于 ' + res.released_at + '）' : ''));
        setText('updNotes', res.notes ? '更新说明：' + res.notes : '');
        setButton('updInstall', '下载并安装', true, true);
        setText('updProgress', '');
        break;
      case 'error':
        setText('updState', '检查失败：连不上更新服务器，请检查网络后重试');
        setText('updNotes', '');
        if (download) download.classList.add('hidden');
        break;
      case 'installing':
        setText('updState', res.message || '正在更新…');
        setButton('updInstall', '更新中…', false, true);
        setButton('updCheck', '检查更新', false, true);
        break;
      case 'install-error':
        setText('updState', '更新没装上：' + (res.message || '请重试'));
        setText('updNotes', '当前版本没有被改动，可以照常用；处理好上面的原因后，再点一次「下载并安装」。');
        setButton('updInstall', '重试安装', true, true);
        setText('updProgress', '');
        break;
      default:
        setText('updState', '尚未检查');
    }
  }

  function checkNow() {
    render({ state: 'checking' });
    return window.QX.checkUpdate().then(function (res) {
      remember(res);
      render(res);
    }, function () {
      remember({ state: 'error' });
      render(result);
    });
  }

  function install() {
    var last = cached();
    if (!last || last.state !== 'available') return;
    if (view && view.state === 'installing') return;
    render({ state: 'installing', message: '正在准备下载…' });
    window.QX.installUpdate().catch(function (err) {
      render({ state: 'install-error', message: (err && err.message) || String(err) });
    });
  }

  function bind() {
    var check = ref('updCheck');
    if (check && !check.__qxBound) {
      check.__qxBound = true;
      check.addEventListener('click', checkNow);
    }
    var download = ref('updInstall');
    if (download && !download.__qxBound) {
      download.__qxBound = true;
      download.addEventListener('click', install);
    }
    var line = ref('aboutVersion');
    if (line && !versionFilled && window.QX) {
      versionFilled = true;
      window.QX.getVersion().then(function (v) {
        line.textContent = '版本 ' + v;
      }, function () { versionFilled = false; });
    }
  }

  function payloadOf(event) {
    var payload = event && event.payload !== undefined ? event.payload : event;
    if (typeof payload === 'string') {
      try {
        return JSON.parse(payload);
      } catch (e) {
        return null;
      }
    }
    return payload;
  }

  function mb(bytes) {
    return (bytes / 1048576).toFixed(1);
  }

  function onProgress(event) {
    var p = payloadOf(event);
    if (!p || !(p.total > 0)) return;
    var percent = Math.floor(p.downloaded * 100 / p.total);
    setText('updProgress', '已下载 ' + percent + '%（' + mb(p.downloaded) + ' / ' + mb(p.total) + ' MB）');
  }

  function onState(event) {
    var p = payloadOf(event) || {};
    if (p.phase === 'error') render({ state: 'install-error', message: p.message });
    else render({ state: 'installing', message: p.message });
  }

  function onAvailable(event) {
    var p = payloadOf(event);
    if (!p) return;
    remember(p);
    render(p);
  }

  function listen() {
    var shell = window.__QX_SHELL__;
    if (!shell || !shell.event || typeof shell.event.listen !== 'function') return;
    shell.event.listen('update-progress', onProgress);
    shell.event.listen('update-state', onState);
    shell.event.listen('update-available', onAvailable);
  }

  // Called on every page show: an installation in progress keeps its view, otherwise the
  // session's result is shown again.
  function refresh() {
    bind();
    if (view && (view.state === 'installing' || view.state === 'install-error')) render(view);
    else if (cached()) render(cached());
  }

  window.QX_updateRefresh = refresh;
  window.QX_renderUpdate = render;
  window.QX_checkUpdateNow = checkNow;

  window.QX_whenReady(function () {
    if (!window.QX) return;
    listen();
    window.QX.getVersion().then(function (v) {
      var side = document.getElementById('sideVersion');
      if (side) side.textContent = 'v' + v;
    }, function () {});
    bind();
    if (cached()) render(cached());
    window.QX.getSettings().then(function (doc) {
      var auto = !(doc && doc.general && doc.general.auto_update === false);
      var local = location.protocol === 'file:' && !window.QX_ALLOW_FILE_UPDATE_CHECK;
      if (auto && !cached() && !local) checkNow();
    });
  });
})();
