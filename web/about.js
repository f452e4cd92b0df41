/* about */
(function () {
  'use strict';
})();
