/* layout-zoom */
(function () {
  'use strict';
})();
