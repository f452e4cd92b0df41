/* The layout card's add button: puts a machine that was taken off the canvas back on it. */
(function () {
  'use strict';
  var slot = window.QX_byId('addSlot');
  var wrap = null;
  var picker = null;

  function hostOf(addr) {
    return String(addr).split(':')[0];
  }

  function osLabel(os) {
    if (os === 'macos') return 'macOS';
    if (os === 'linux') return 'Linux';
    return 'Windows';
  }

  function close() {
    if (picker) picker.classList.add('hidden');
  }

  function fillPicker() {
    picker.textContent = '';
    picker.appendChild(window.QX_el('div', 'picker-title', '选择要添加的设备'));
    window.QX_pendingDevices().forEach(function (m) {
      var item = window.QX_el('button', 'picker-item');
      item.type = 'button';
      item.setAttribute('data-id', m.id);
      item.appendChild(window.QX_el('span', 'picker-name', m.name));
      item.appendChild(window.QX_el('span', 'picker-desc', osLabel(m.os) + (m.addr ? ' · ' + hostOf(m.addr) : '')));
      item.addEventListener('click', function () {
        close();
        window.QX_placeOnCanvas(m.id);
      });
      picker.appendChild(item);
    });
  }

  function render() {
    if (!wrap) {
      wrap = window.QX_el('div', 'add-wrap');
      var btn = window.QX_el('button', 'btn add-btn');
      btn.type = 'button';
      btn.id = 'addToCanvas';
      btn.appendChild(window.QX_icon('plus.svg'));
      btn.appendChild(document.createTextNode('添加到画布'));
      picker = window.QX_el('div', 'picker hidden');
      btn.addEventListener('click', function () {
        var opening = picker.classList.contains('hidden');
        if (opening) {
          if (typeof window.QX_closeZoomPop === 'function') window.QX_closeZoomPop();
          fillPicker();
        }
        picker.classList.toggle('hidden', !opening);
      });
      wrap.appendChild(btn);
      wrap.appendChild(picker);
      slot.appendChild(wrap);
      document.addEventListener('click', function (event) {
        if (!wrap.contains(event.target)) close();
      });
    }
    var any = window.QX_pendingDevices().length > 0;
    wrap.classList.toggle('hidden', !any);
    if (!any) close();
    else if (!picker.classList.contains('hidden')) fillPicker();
  }

  window.QX_renderAddButton = render;
  window.QX_closeAddPicker = close;
  render();
})();
