/* Zoom and pan controls of the layout canvas: the percentage list, fit, Ctrl with the wheel,
 * and dragging the empty board. */
(function () {
  'use strict';
  var PRESETS = [50, 75, 100, 125, 150, 200];
  var board = window.QX_byId('board');
  var slot = window.QX_byId('zoomSlot');
  var api = window.QX_zoomApi;

  var wrap = window.QX_el('div', 'zoom-wrap');
  var button = window.QX_el('button', 'btn zoom-btn', '100%');
  button.type = 'button';
  button.id = 'zoomPercent';
  var list = window.QX_el('div', 'zoom-list hidden');
  var fit = window.QX_el('button', 'btn', '适应画布');
  fit.type = 'button';
  fit.id = 'zoomFit';
  wrap.appendChild(button);
  wrap.appendChild(list);
  wrap.appendChild(fit);
  slot.appendChild(wrap);

  function percent() {
    return Math.round(api.get().S * 100);
  }

  function render() {
    button.textContent = percent() + '%';
  }

  function close() {
    list.classList.add('hidden');
  }

  function fillList() {
    list.textContent = '';
    var now = percent();
    PRESETS.forEach(function (p) {
      var item = window.QX_el('button', 'zoom-item');
      item.type = 'button';
      item.setAttribute('data-percent', String(p));
      item.appendChild(window.QX_el('span', null, p + '%'));
      item.appendChild(window.QX_el('span', 'tick', p === now ? '✓' : ''));
      item.addEventListener('click', function () {
        close();
        api.set((p / 100) / api.get().R, 0, 0);
      });
      list.appendChild(item);
    });
  }

  button.addEventListener('click', function () {
    var opening = list.classList.contains('hidden');
    if (opening) {
      if (typeof window.QX_closeAddPicker === 'function') window.QX_closeAddPicker();
      fillList();
    }
    list.classList.toggle('hidden', !opening);
  });
  fit.addEventListener('click', function () { api.fit(); });
  document.addEventListener('click', function (event) {
    if (!wrap.contains(event.target)) close();
  });

  function anchorOf(event) {
    var box = board.getBoundingClientRect();
    return { x: event.clientX - box.left - box.width / 2, y: event.clientY - box.top - box.height / 2 };
  }

  board.addEventListener('wheel', function (event) {
    if (!event.ctrlKey) return;
    event.preventDefault();
    var a = anchorOf(event);
    api.set(api.get().Z * (event.deltaY < 0 ? 1.12 : 0.89), a.x, a.y);
  }, { passive: false });

  var panning = null;
  board.addEventListener('pointerdown', function (event) {
    if (event.button !== 0 || event.target.closest('.block')) return;
    panning = { x: event.clientX, y: event.clientY };
    try {
      board.setPointerCapture(event.pointerId);
    } catch (e) { /* capture is a convenience */ }
  });
  board.addEventListener('pointermove', function (event) {
    if (!panning) return;
    api.panBy(event.clientX - panning.x, event.clientY - panning.y);
    panning = { x: event.clientX, y: event.clientY };
  });
  function stopPan() {
    panning = null;
  }
  board.addEventListener('pointerup', stopPan);
  board.addEventListener('pointercancel', stopPan);

  window.QX_renderZoom = render;
  window.QX_closeZoomPop = close;
  render();
})();
