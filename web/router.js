/* Router of the main window: swaps the pages in and out of one host element without ever
 * reloading the document, so that each page's scripts run once and its state survives. */
(function () {
  'use strict';

  var PAGES = {
    devices: { file: 'devices.html', fallback: ['layout.js', 'add-to-canvas.js', 'devices.js'] },
    settings: { file: 'settings.html', fallback: ['hotkeys.js'] },
    screen: { file: 'screen.html', fallback: ['screen.js'] },
    logs: { file: 'logs.html', fallback: ['logs.js'] },
    about: { file: 'about.html', fallback: [] }
  };

  var views = {};
  var ran = {};
  var current = null;
  var seq = 0;

  function call(name, arg) {
    if (typeof window[name] === 'function') {
      try {
        return window[name](arg);
      } catch (e) {
        if (window.console) console.error(e);
      }
    }
    return undefined;
  }

  function host() {
    return document.getElementById('viewHost');
  }

  function scrollers(wrapper) {
    return wrapper.querySelectorAll('.content');
  }

  function afterShow(page) {
    document.body.setAttribute('data-page', page);
    var links = document.querySelectorAll('#sidebar .nav-link');
    for (var i = 0; i < links.length; i++) {
      links[i].classList.toggle('active', links[i].getAttribute('href') === PAGES[page].file);
    }
    if (window.QX_lang() === 'en') {
      var head = window.QX_HEAD[page].en;
      var wrapper = views[page];
      var title = wrapper.querySelector('.page-title');
      var sub = wrapper.querySelector('.page-sub');
      if (title) title.textContent = head[0];
      if (sub) sub.textContent = head[1];
    }
    call('QX_updateRefresh');
    if (page === 'devices') call('QX_refreshDevices');
    else if (page === 'about') call('QX_refreshAuth');
    else if (page === 'logs') call('QX_refreshLogs');
    else if (page === 'screen') call('QX_refreshScreen');
  }

  function swapIn(page, mySeq) {
    if (mySeq !== seq) return false;
    var target = host();
    if (current && views[current]) {
      var old = views[current];
      var boxes = scrollers(old);
      old.__qxScroll = [];
      for (var i = 0; i < boxes.length; i++) old.__qxScroll.push(boxes[i].scrollTop);
      if (old.parentNode) old.parentNode.removeChild(old);
    }
    var wrapper = views[page];
    target.appendChild(wrapper);
    var saved = wrapper.__qxScroll || [];
    var restore = scrollers(wrapper);
    for (var j = 0; j < restore.length && j < saved.length; j++) restore[j].scrollTop = saved[j];
    current = page;
    afterShow(page);
    return true;
  }

  function loadScript(src) {
    return new Promise(function (resolve, reject) {
      if (ran[src]) {
        resolve();
        return;
      }
      ran[src] = true;
      var node = document.createElement('script');
      node.src = src;
      node.onload = function () { resolve(); };
      node.onerror = function () { reject(new Error('script failed: ' + src)); };
      document.body.appendChild(node);
    });
  }

  function runInSequence(list) {
    var chain = Promise.resolve();
    list.forEach(function (src) {
      chain = chain.then(function () { return loadScript(src); });
    });
    return chain;
  }

  function fetchPage(page, mySeq) {
    var file = PAGES[page].file;
    return fetch(file, { cache: 'no-store' }).then(function (res) {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.text();
    }).then(function (html) {
      if (mySeq !== seq) return null; // a later request won; this page is fetched again when wanted
      var doc = new DOMParser().parseFromString(html, 'text/html');
      var win = doc.querySelector('.window');
      if (!win) throw new Error('page without window element');
      var wrapper = document.createElement('div');
      wrapper.className = 'page-view';
      wrapper.setAttribute('data-view', page);
      var children = Array.prototype.slice.call(win.children);
      for (var i = 0; i < children.length; i++) {
        if (children[i].id === 'sidebar') continue;
        wrapper.appendChild(document.importNode(children[i], true));
      }
      views[page] = wrapper;
      if (!swapIn(page, mySeq)) return null;
      call('QX_fillSelects', wrapper);
      call('QX_bindSettings');
      // Pages carry no inline script (the page policy forbids it): only named files run.
      var sources = [];
      var scripts = doc.querySelectorAll('script[src]');
      for (var s = 0; s < scripts.length; s++) sources.push(scripts[s].getAttribute('src'));
      return runInSequence(sources.concat(PAGES[page].fallback)).then(function () {
        call('QX_bindSettings');
      });
    }).catch(function () {
      location.href = file;
    });
  }

  // The page asked for last. A click back to the page still shown while another one loads
  // must win over that load, so it is compared with this rather than with the page shown.
  var wanted = null;

  function route(page) {
    if (!PAGES[page] || page === wanted) return Promise.resolve();
    wanted = page;
    seq += 1;
    var mySeq = seq;
    if (page === current) return Promise.resolve();
    if (views[page]) {
      swapIn(page, mySeq);
      return Promise.resolve();
    }
    return fetchPage(page, mySeq);
  }

  function onFloatLocate(event) {
    var payload = event && event.payload !== undefined ? event.payload : event;
    if (typeof payload === 'string') {
      try {
        payload = JSON.parse(payload);
      } catch (e) {
        return;
      }
    }
    if (!payload || !payload.id) return;
    route('devices').then(function () {
      setTimeout(function () { call('QX_locateMachine', payload.id); }, 60);
    });
  }

  function onClick(event) {
    var target = event.target && event.target.closest ? event.target : null;
    if (!target) return;
    var nav = target.closest('[data-nav]');
    if (nav) {
      event.preventDefault();
      route(nav.getAttribute('data-nav'));
      return;
    }
    var link = target.closest('#sidebar .nav-link');
    if (link) {
      event.preventDefault();
      route(link.getAttribute('data-page'));
    }
  }

  var own = document.querySelectorAll('script[src]');
  for (var i = 0; i < own.length; i++) ran[own[i].getAttribute('src')] = true;

  window.QX_route = route;
  window.QX_pageViews = function () {
    return Object.keys(views).map(function (k) { return views[k]; });
  };
  document.addEventListener('click', onClick);

  window.QX_whenReady(function () {
    var shell = window.__QX_SHELL__;
    if (shell && shell.event && typeof shell.event.listen === 'function') {
      shell.event.listen('float-locate', onFloatLocate);
    }
    route('devices');
  });
})();
