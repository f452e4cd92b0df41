/* Bridge extension: where the executable lies, for the install banner of the devices page. */
(function () {
  'use strict';
  var QX = window.QX;
  if (!QX) return;

  var override = null;

  function normal() {
    return { platform: 'other', bundle_path: '', translocated: false, in_applications: true };
  }

  QX.getInstallState = function () {
    if (override) return Promise.resolve(override);
    if (!QX.isNative()) return Promise.resolve(normal());
    return QX.invoke('app_install_state').then(QX.parse).catch(normal);
  };

  // Demonstration hook: answer a given state from now on and redraw the banner.
  window.QX_DEV_setInstallState = function (state) {
    override = state;
    if (typeof window.QX_refreshInstallBanner === 'function') window.QX_refreshInstallBanner();
  };
})();
