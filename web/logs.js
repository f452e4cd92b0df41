/* logs */
(function () {
  'use strict';
})();
