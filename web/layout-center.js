/* View geometry of the layout canvas: origin, span and fit ratio of the blocks, and the limits
 * of panning. */
(function () {
  'use strict';
  var MARGIN = 12;
  var MAX_FIT = 1.15;

  // The origin includes (0, 0), so the own machine's default place is always inside the view.
  window.QX_viewBase = function (list, boardW, boardH) {
    var ox = 0;
    var oy = 0;
    var maxX = -Infinity;
    var maxY = -Infinity;
    list.forEach(function (b) {
      ox = Math.min(ox, b.x);
      oy = Math.min(oy, b.y);
      maxX = Math.max(maxX, b.x + b.w);
      maxY = Math.max(maxY, b.y + b.h);
    });
    var spanW = list.length ? Math.max(0, maxX - ox) : 0;
    var spanH = list.length ? Math.max(0, maxY - oy) : 0;
    var fitW = spanW > 0 ? (boardW - 2 * MARGIN) / spanW : Infinity;
    var fitH = spanH > 0 ? (boardH - 2 * MARGIN) / spanH : Infinity;
    return { ox: ox, oy: oy, spanW: spanW, spanH: spanH, R: Math.min(fitW, fitH, MAX_FIT) };
  };

  function clampAxis(pan, content, board) {
    if (content <= board) return 0;
    var room = (content - board) / 2;
    return Math.max(-room, Math.min(room, pan));
  }

  window.QX_clampPan = function (pan, contentW, contentH, boardW, boardH) {
    return { x: clampAxis(pan.x, contentW, boardW), y: clampAxis(pan.y, contentH, boardH) };
  };
})();
