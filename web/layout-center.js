/* layout-center */
(function () {
  'use strict';
})();
