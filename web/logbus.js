/* Interface log ring: script errors, unhandled rejections and console errors of the pages,
 * kept in local storage so that the logs page can show them beside the engine log. */
(function () {
  'use strict';
  var KEY = 'qx-ui-logs';
  var KEEP = 300;
  var ring = [];

  try {
    var stored = JSON.parse(localStorage.getItem(KEY));
    if (Array.isArray(stored)) ring = stored;
  } catch (e) { /* anything unreadable counts as empty */ }

  function save() {
    try {
      localStorage.setItem(KEY, JSON.stringify(ring));
    } catch (e) { /* the ring still lives in memory */ }
  }

  function append(level, text) {
    ring.push({
      ts: Math.floor(Date.now() / 1000),
      category: 'ui',
      level: level === 'error' ? 'error' : 'info',
      text: String(text).substring(0, 500)
    });
    if (ring.length > KEEP) ring.splice(0, ring.length - KEEP);
    save();
  }

  function fileName(url) {
    var path = String(url).split(/[?#]/)[0];
    return path.substring(path.lastIndexOf('/') + 1) || path;
  }

  window.QX_uiLogs = function () {
    return ring.slice();
  };
  window.QX_logUi = append;

  window.addEventListener('error', function (event) {
    var text = event.message || '脚本错误';
    if (event.filename) text += ' @ ' + fileName(event.filename) + ':' + event.lineno;
    append('error', text);
  });

  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    var text = (reason && reason.message) || reason || '未知';
    append('error', '未处理的 Promise 拒绝：' + text);
  });

  if (window.console && typeof console.error === 'function' && !console.error.__qxWrapped) {
    var original = console.error;
    var wrapped = function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) {
        var arg = arguments[i];
        parts.push(arg && arg.message ? arg.message : String(arg));
      }
      append('error', parts.join(' '));
      return original.apply(console, arguments);
    };
    wrapped.__qxWrapped = true;
    console.error = wrapped;
  }

  append('info', '界面日志收集已启动');
})();
