/* screen */
(function () {
  'use strict';
})();
