/* add-to-canvas */
(function () {
  'use strict';
})();
