/* devices */
(function () {
  'use strict';
})();
