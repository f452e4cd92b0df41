/* hotkeys */
(function () {
  'use strict';
})();
