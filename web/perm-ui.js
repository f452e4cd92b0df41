/* perm-ui */
(function () {
  'use strict';
})();
