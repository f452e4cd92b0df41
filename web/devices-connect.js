/* The "连接" buttons of the machine list: they start the engine, whose connect loop reaches its
 * one target. */
(function () {
  'use strict';
  var QX = window.QX;

  window.QX_requestConnect = function () {
    if (typeof window.QX_engineCanStart === 'function' && window.QX_engineCanStart()) window.QX_startEngine();
  };

  window.QX_rowConnect = function () {
    QX.getSettings().then(function (doc) {
      var others = ((doc && doc.machines) || []).filter(function (m) { return m.id !== doc.self_id; });
      if (!others.length) {
        if (typeof window.QX_openPairModal === 'function') window.QX_openPairModal();
      } else if (!QX.isNative()) {
        window.toast('演示模式：在 Quorvex 应用里点连接会启动引擎，连接 ' + others[0].name);
      } else {
        window.QX_requestConnect();
      }
    });
  };
})();
