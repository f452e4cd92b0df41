/* float */
(function () {
  'use strict';
})();
