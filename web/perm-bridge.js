/* Bridge extension: system permissions for capturing and injecting input. This system needs
 * none, so the native side reports all of them as granted. */
(function () {
  'use strict';
  var QX = window.QX;
  if (!QX) return;

  function granted() {
    return { platform: 'other', listen: true, post: true, screen: true };
  }

  QX.getPermissions = function () {
    if (!QX.isNative()) return Promise.resolve(granted());
    return QX.invoke('get_permissions').then(QX.parse).catch(granted);
  };

  QX.requestPermissions = function () {
    if (!QX.isNative()) return QX.getPermissions();
    return QX.invoke('request_permissions').then(QX.parse).catch(function () {
      return QX.getPermissions();
    });
  };

  QX.openPermSettings = function (which) {
    if (!QX.isNative()) return Promise.resolve();
    return QX.invoke('open_permission_settings', { which: String(which) }).then(function () {}, function () {});
  };
})();
