/* pair-modal */
(function () {
  'use strict';
})();
