/* The window's own title bar: drag strip, minimise and close. */
(function () {
  'use strict';

  function currentWindow() {
    var shell = window.__QX_SHELL__;
    if (!shell || !shell.window || typeof shell.window.current !== 'function') return null;
    try {
      return shell.window.current();
    } catch (e) {
      return null;
    }
  }

  function call(action) {
    var win = currentWindow();
    if (!win || typeof win[action] !== 'function') {
      window.toast('浏览器演示模式：窗口按钮在 Quorvex 应用里可用');
      return;
    }
    Promise.resolve(win[action]()).catch(function () {});
  }

  function bindOnce(node, type, handler) {
    if (!node || node.__qxBound) return;
    node.__qxBound = true;
    node.addEventListener(type, handler);
  }

  window.QX_whenReady(function () {
    if ((navigator.userAgent || '').indexOf('Mac') >= 0) document.body.classList.add('is-mac');
    var bar = document.querySelector('.titlebar');
    if (!bar) return;
    bindOnce(bar.querySelector('.tb-min'), 'click', function () { call('minimize'); });
    bindOnce(bar.querySelector('.tb-close'), 'click', function () { call('close'); });
    var strip = bar.querySelector('.titlebar-drag');
    bindOnce(strip, 'mousedown', function (event) {
      if (event.button !== 0 || event.target !== strip) return;
      var win = currentWindow();
      if (!win || typeof win.startDragging !== 'function') return;
      // The shell's own drag handling must not see the press a second time.
      event.stopPropagation();
      event.preventDefault();
      Promise.resolve(win.startDragging()).catch(function () {});
    });
  });
})();
