/* layout-snap */
(function () {
  'use strict';
})();
