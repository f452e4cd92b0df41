/* install-ui */
(function () {
  'use strict';
})();
