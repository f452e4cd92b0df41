/* layout */
(function () {
  'use strict';
})();
