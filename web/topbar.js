/* Sidebar foot: the engine status line and the account button. */
(function () {
  'use strict';

  var PHASES = {
    stopped: ['引擎未启动', '#BDBDBD'],
    starting: ['引擎启动中', '#FAAD14'],
    listening: ['监听中', '#FAAD14'],
    connecting: ['连接中', '#FAAD14'],
    connected: ['已连接', '#07C160'],
    error: ['引擎异常', '#E54545']
  };

  // The account button asks the shell directly rather than through the bridge.
  function shellInvoke(command) {
    var shell = window.__QX_SHELL__;
    if (shell && typeof shell.invoke === 'function') return Promise.resolve(shell.invoke(command, {}));
    var internals = window.__QX_SHELL_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return Promise.resolve(internals.invoke(command, {}));
    return Promise.reject('native shell not present');
  }

  function render(text, dot, color) {
    var label = document.getElementById('sideStatus');
    window.QX_setText(label, text);
    if (dot && dot.style.background !== color) dot.style.background = color;
  }

  function statusText(status) {
    var row = PHASES[status.phase];
    var text = row ? row[0] : String(status.phase);
    if (status.phase === 'connected' && status.peer_name) {
      text = '已连接 ' + status.peer_name + (status.path === 'relay' ? ' · 中继' : '');
    }
    if (status.repair) text = '配对已失效';
    return [text, row ? row[1] : '#BDBDBD'];
  }

  function pollStatus() {
    window.QX.getStatus().then(function (status) {
      if (!status) return;
      var shown = statusText(status);
      render(shown[0], document.getElementById('sideDot'), shown[1]);
    }, function () {});
  }

  function pollAccount() {
    shellInvoke('auth_status').then(function (reply) {
      var account = typeof reply === 'string' ? JSON.parse(reply) : reply;
      var btn = document.getElementById('sideAccount');
      if (!btn || !account) return;
      window.QX_setText(btn, account.logged_in && account.email ? account.email : '登录');
    }).catch(function () {});
  }

  window.QX_whenReady(function () {
    if (!document.getElementById('sideStatus') || !window.QX) return;
    if (!window.QX.isNative()) {
      render('演示模式', document.getElementById('sideDot'), '#E54545');
      return;
    }
    pollStatus();
    window.QX_every(pollStatus, 2000);
    pollAccount();
    window.QX_every(pollAccount, 10000);
  });
})();
