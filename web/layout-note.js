/* layout-note */
(function () {
  'use strict';
})();
