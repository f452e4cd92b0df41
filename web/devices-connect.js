/* devices-connect */
(function () {
  'use strict';
})();
