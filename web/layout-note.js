/* Describes in words which screen edges lead to which machine. */
(function () {
  'use strict';
  var CONTACT = 0.75;
  var MIN_SHARED = 0.5;

  function overlap(a0, a1, b0, b1) {
    return Math.min(a1, b1) - Math.max(a0, b0);
  }

  window.QX_crossNote = function (list) {
    var parts = [];
    list.forEach(function (a) {
      var dirs = [
        ['右', function (b) { return Math.abs(b.x - (a.x + a.w)) <= CONTACT; }, 'v'],
        ['左', function (b) { return Math.abs(a.x - (b.x + b.w)) <= CONTACT; }, 'v'],
        ['下', function (b) { return Math.abs(b.y - (a.y + a.h)) <= CONTACT; }, 'h'],
        ['上', function (b) { return Math.abs(a.y - (b.y + b.h)) <= CONTACT; }, 'h']
      ];
      dirs.forEach(function (dir) {
        list.forEach(function (b) {
          if (b === a || !dir[1](b)) return;
          var vertical = dir[2] === 'v';
          var shared = vertical ? overlap(a.y, a.y + a.h, b.y, b.y + b.h) : overlap(a.x, a.x + a.w, b.x, b.x + b.w);
          if (shared <= MIN_SHARED) return;
          var side = vertical ? a.h : a.w;
          parts.push(a.name + ' ' + dir[0] + '边缘滑出 → 进入 ' + b.name + (shared < side - MIN_SHARED ? '（仅重叠段可穿）' : ''));
        });
      });
    });
    return parts.length ? parts.join(' · ') : '把屏幕块拖到与另一块边缘贴合后，这里会显示穿越方向';
  };
})();
