/* About page: feedback, diagnostic log export and the confirmation dialog. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var overlay = $('confirmOverlay');
  var pendingAnswer = null;

  function answer(value) {
    overlay.classList.add('hidden');
    if (pendingAnswer) {
      var resolve = pendingAnswer;
      pendingAnswer = null;
      resolve(value);
    }
  }

  window.confirmDialog = function (title, text, confirmLabel) {
    answer(false);
    $('confirmTitle').textContent = title;
    $('confirmText').textContent = text;
    $('confirmOk').textContent = confirmLabel || '确定';
    overlay.classList.remove('hidden');
    return new Promise(function (resolve) { pendingAnswer = resolve; });
  };

  $('confirmOk').addEventListener('click', function () { answer(true); });
  $('confirmCancel').addEventListener('click', function () { answer(false); });
  overlay.addEventListener('click', function (event) {
    if (event.target === overlay) answer(false);
  });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && !overlay.classList.contains('hidden')) answer(false);
  });

  $('feedbackBtn').addEventListener('click', function () {
    window.toast('反馈通道尚未开通，暂时无法提交');
  });

  var exportBtn = $('exportBtn');
  exportBtn.addEventListener('click', function () {
    if (!QX || typeof QX.exportLogs !== 'function') {
      window.toast('当前环境不支持导出');
      return;
    }
    exportBtn.disabled = true;
    QX.exportLogs().then(function (path) {
      window.toast('诊断日志已导出到 ' + path);
    }, function (err) {
      window.toast((err && err.message) || (typeof err === 'string' && err) || '导出失败');
    }).then(function () {
      exportBtn.disabled = false;
    });
  });
})();
