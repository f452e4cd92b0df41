/* The account's computers on the about page. The bridge section comes first. */
(function () {
  'use strict';
  var QX = window.QX;
  if (!QX) return;

  var NO_SERVICE = '演示模式下没有真实账户服务，设备列表不可用';

  QX.devicesList = function () {
    if (!QX.isNative()) return Promise.reject(new Error(NO_SERVICE));
    return QX.invoke('devices_list').then(QX.parse);
  };

  QX.devicesUnbind = function (deviceId) {
    if (!QX.isNative()) return Promise.reject(new Error(NO_SERVICE));
    return QX.invoke('devices_unbind', { deviceId: deviceId }).then(QX.parse);
  };

  QX.devicesConnect = function (device) {
    if (!QX.isNative()) return Promise.reject(new Error(NO_SERVICE));
    device = device || {};
    return QX.invoke('devices_connect', {
      deviceId: String(device.device_id || ''),
      name: String(device.name || ''),
      os: String(device.os || ''),
      lanIp: String(device.lan_ip || '')
    }).then(QX.parse);
  };
})();
