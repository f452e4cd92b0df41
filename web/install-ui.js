/* Install banner of the devices page: asks a user who runs the program from its download
 * location to move it into the applications folder. Shown only where the native side says so. */
(function () {
  'use strict';
  var KEY = 'qx-install-banner-dismissed';
  var banner = window.QX_byId('installBanner');
  var button = window.QX_byId('installBannerBtn');

  function refresh() {
    return window.QX.getInstallState().then(function (state) {
      var misplaced = !!state && state.platform === 'macos' && (state.translocated || !state.in_applications);
      banner.classList.toggle('hidden', !misplaced || window.QX_stored(KEY) === '1');
    }, function () {});
  }

  button.addEventListener('click', function () {
    window.QX_store(KEY, '1');
    banner.classList.add('hidden');
  });

  window.QX_refreshInstallBanner = refresh;
  refresh();
})();
