/* Magnetic snapping of a dragged block onto the edges and centres of the other blocks. */
(function () {
  'use strict';

  // One axis: the proposal moves onto each candidate that is at least as close as the best so
  // far, so among equally close candidates the later one wins.
  function snapAxis(list, dragged, proposal, size, dist, posKey, sizeKey) {
    var best = dist;
    var guide = null;
    for (var i = 0; i < list.length; i++) {
      var b = list[i];
      if (b === dragged || b.id === dragged.id) continue;
      var start = b[posKey];
      var end = b[posKey] + b[sizeKey];
      var mid = start + b[sizeKey] / 2;
      var candidates = [[start, start], [end, end], [start - size, start], [end - size, end], [mid - size / 2, mid]];
      for (var c = 0; c < candidates.length; c++) {
        var d = Math.abs(proposal - candidates[c][0]);
        if (d <= best) {
          best = d;
          proposal = candidates[c][0];
          guide = candidates[c][1];
        }
      }
    }
    return { pos: proposal, guide: guide };
  }

  // list: blocks {id, x, y, w, h}; pos: proposed {x, y} of the dragged block; dist: snapping
  // distance in canvas units. Returns the snapped position and the guide lines (null when none).
  window.QX_snap = function (list, dragged, pos, dist) {
    var sx = snapAxis(list, dragged, pos.x, dragged.w, dist, 'x', 'w');
    var sy = snapAxis(list, dragged, pos.y, dragged.h, dist, 'y', 'h');
    return { x: sx.pos, y: sy.pos, guideX: sx.guide, guideY: sy.guide };
  };
})();
