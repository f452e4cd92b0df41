/* pair */
(function () {
  'use strict';
})();
