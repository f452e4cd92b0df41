/* Binds every settings switch (data-set = dotted path) and every mapped select box of a page to
 * the settings document: each change reads the cached document, changes one value and saves it
 * whole. */
(function () {
  'use strict';

  var SELECT_MAP = {
    'sel-close': { path: 'general.close_behavior', labels: ['最小化到托盘', '直接退出应用'], values: ['tray', 'quit'] },
    'sel-dwell': { path: 'crossing.dwell_ms', labels: ['0 ms', '50 ms', '100 ms', '200 ms'], values: [0, 50, 100, 200] },
    'sel-limit': {
      path: 'clipboard.limit_bytes', labels: ['256 KB', '512 KB', '1 MB'], values: [262144, 524288, 1048576]
    },
    'sel-history': { path: 'clipboard.history_count', labels: ['不保留', '最近 10 条', '最近 50 条'], values: [0, 10, 50] },
    'sel-theme': { path: 'appearance.theme', labels: ['浅色', '深色', '跟随系统'], values: ['light', 'dark', 'system'] },
    'sel-lang': { path: 'appearance.language', labels: ['简体中文', 'English'], values: ['zh', 'en'] }
  };

  function getPath(obj, path) {
    var parts = path.split('.');
    var cur = obj;
    for (var i = 0; i < parts.length; i++) {
      if (cur === null || typeof cur !== 'object') return undefined;
      cur = cur[parts[i]];
    }
    return cur;
  }

  function setPath(obj, path, value) {
    var parts = path.split('.');
    var cur = obj;
    for (var i = 0; i < parts.length - 1; i++) {
      if (cur[parts[i]] === null || typeof cur[parts[i]] !== 'object') cur[parts[i]] = {};
      cur = cur[parts[i]];
    }
    cur[parts[parts.length - 1]] = value;
  }

  // A save the program refused is said, and the switches and boxes show what it keeps.
  function saveValue(path, value) {
    return window.QX.getSettings().then(function (doc) {
      setPath(doc, path, value);
      return window.QX.saveSettings(doc);
    }).catch(function (err) {
      window.toast(window.QX_saveFailedText(err));
      return bind();
    });
  }

  function reloadDocument() {
    location.reload();
  }

  function applyEffect(id, value) {
    if (id === 'sel-theme') {
      window.applyTheme(window.QX_themeLabel(value) || '跟随系统');
    } else if (id === 'sel-lang') {
      window.QX_store('qx-lang', value === 'en' ? 'en' : 'zh');
      window.QX_reloadDocument();
    }
  }

  function onSwitchClick(event) {
    var sw = event.currentTarget;
    saveValue(sw.getAttribute('data-set'), sw.getAttribute('aria-checked') === 'true');
  }

  function bind() {
    if (!window.QX) return Promise.resolve();
    return window.QX.getSettings().then(function (doc) {
      var switches = window.QX_queryAll('[data-set]');
      for (var i = 0; i < switches.length; i++) {
        var sw = switches[i];
        var value = getPath(doc, sw.getAttribute('data-set'));
        if (typeof value === 'boolean') sw.setAttribute('aria-checked', value ? 'true' : 'false');
        if (!sw.__qxBound) {
          sw.__qxBound = true;
          sw.addEventListener('click', onSwitchClick);
        }
      }
      for (var id in SELECT_MAP) {
        var box = window.QX_byId(id);
        if (!box) continue;
        var entry = SELECT_MAP[id];
        var at = entry.values.indexOf(getPath(doc, entry.path));
        if (at >= 0) window.setSelectValue(box, entry.labels[at]);
      }
      var theme = getPath(doc, 'appearance.theme');
      window.applyTheme(window.QX_themeLabel(theme) || '跟随系统');
      window.QX_store('qx-lang', getPath(doc, 'appearance.language') === 'en' ? 'en' : 'zh');
    });
  }

  // One link in the page-wide chain of select handlers, installed once per document.
  if (!window.__qxSettingsLinked) {
    window.__qxSettingsLinked = true;
    var previous = window.onSelectChange;
    window.onSelectChange = function (id, label) {
      var entry = SELECT_MAP[id];
      if (entry) {
        var at = entry.labels.indexOf(label);
        if (at >= 0) {
          var value = entry.values[at];
          saveValue(entry.path, value);
          applyEffect(id, value);
        }
      }
      if (typeof previous === 'function') previous(id, label);
    };
  }

  window.QX_SELECT_MAP = SELECT_MAP;
  window.QX_getPath = getPath;
  window.QX_setPath = setPath;
  window.QX_bindSettings = bind;
  // A seam for the language switch, which must load the document again.
  window.QX_reloadDocument = window.QX_reloadDocument || reloadDocument;

  window.QX_whenReady(function () {
    if (typeof window.QX_route !== 'function') bind();
  });
})();
