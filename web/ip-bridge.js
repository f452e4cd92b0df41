/* Bridge extension: this machine's LAN address. */
(function () {
  'use strict';
  var QX = window.QX;
  if (!QX) return;

  QX.localIp = function () {
    if (!QX.isNative()) return Promise.resolve('192.168.1.10');
    return QX.invoke('get_local_ip').then(QX.parse).then(function (reply) {
      return reply && typeof reply.ip === 'string' ? reply.ip : '';
    }).catch(function () { return ''; });
  };
})();
