/* The floating window's page: a small map of the whole layout with each machine's part in the
 * current connection. A click on a machine brings the main window back and points at it. */
(function () {
  'use strict';
  var QX = window.QX;
  var MIN_W = 56;
  var MIN_H = 40;
  var lastKey = null;
  // The settings as last read: the document, the text it came from and its part of the key.
  var settingsText = null;
  var doc = {};
  var docKey = '';
  var board = null;
  var foot = null;

  function el(tag, cls, text) {
    return window.QX_el(tag, cls, text);
  }

  // Always the stored document, never the bridge's cached copy: the main window changes it.
  // The native side's reply stays text here, so that an unchanged one need not be parsed.
  function readSettings() {
    if (QX.isNative()) return QX.invoke('get_settings');
    var stored = null;
    try {
      stored = JSON.parse(localStorage.getItem('qx-settings-v1'));
    } catch (e) { /* the defaults stand in */ }
    return Promise.resolve(stored && typeof stored === 'object' ? stored : QX.defaults());
  }

  function osLabel(os) {
    if (os === 'macos') return 'macOS';
    if (os === 'linux') return 'Linux';
    return 'Windows';
  }

  function resolutionOf(m) {
    var r = m.resolution;
    return Array.isArray(r) && r.length >= 2 ? [Number(r[0]) || 0, Number(r[1]) || 0] : [1920, 1080];
  }

  function wayBack(doc) {
    var keys = null;
    (doc.hotkeys || []).forEach(function (h) {
      if (h && h.id === 'goto-' + doc.self_id && h.keys) keys = h.keys;
    });
    return keys ? '按 ' + keys + ' 切回本机' : '把鼠标滑回本机屏幕切回';
  }

  // The program brings the main window back and sends it "float-locate": this window is
  // granted none of the shell's window or event services.
  function locate(id) {
    QX.showMainWindow(id);
  }

  function draw(doc, status) {
    var machines = Array.isArray(doc.machines) ? doc.machines : [];
    board.textContent = '';
    var controller = window.QX_statusPeerLabel(status.controlled_by || status.controller || null, machines);
    var connected = status.phase === 'connected';
    if (!machines.length) {
      foot.textContent = '还没有任何电脑';
      return;
    }
    var minX = 0, minY = 0, maxX = -Infinity, maxY = -Infinity;
    machines.forEach(function (m) {
      var res = resolutionOf(m);
      minX = Math.min(minX, Number(m.x) || 0);
      minY = Math.min(minY, Number(m.y) || 0);
      maxX = Math.max(maxX, (Number(m.x) || 0) + res[0] / 10);
      maxY = Math.max(maxY, (Number(m.y) || 0) + res[1] / 10);
    });
    var bw = board.clientWidth || 300;
    var bh = board.clientHeight || 140;
    var k = Math.min(bw / Math.max(maxX - minX, 1), bh / Math.max(maxY - minY, 1));
    var back = wayBack(doc);
    machines.forEach(function (m) {
      var res = resolutionOf(m);
      var block = el('div', 'fblock');
      block.setAttribute('data-id', m.id);
      block.style.left = ((Number(m.x) || 0) - minX) * k + 'px';
      block.style.top = ((Number(m.y) || 0) - minY) * k + 'px';
      block.style.width = Math.max(res[0] / 10 * k, MIN_W) + 'px';
      block.style.height = Math.max(res[1] / 10 * k, MIN_H) + 'px';
      var state;
      var third = null;
      if (m.id === doc.self_id) {
        block.classList.add('self');
        state = controller ? '被控中' : '本机';
        if (controller) block.classList.add('controlled');
      } else if (connected && status.peer_id === m.id) {
        block.classList.add('controlled');
        state = '控制中';
        third = back;
      } else {
        state = m.token ? '已配对' : '未连接';
      }
      block.appendChild(el('div', 'fblock-name', m.name));
      block.appendChild(el('div', 'fblock-state', osLabel(m.os) + ' · ' + state));
      if (third) block.appendChild(el('div', 'fblock-back', third));
      block.addEventListener('click', function () { locate(m.id); });
      board.appendChild(block);
    });
    if (controller) foot.textContent = '正在被 ' + controller + ' 控制 · 对方断开后自动恢复';
    else if (connected && status.peer_name) {
      foot.textContent = '正在控制 ' + window.QX_statusPeerLabel(status.peer_name, machines) + ' · ' + back;
    }
    else foot.textContent = '当前没有正在控制的电脑';
  }

  // Polls mostly bring the settings text already seen: it is parsed and keyed only when it
  // changed, so an idle poll makes next to no garbage for the page's collector.
  function takeSettings(reply) {
    if (typeof reply === 'string' && reply === settingsText) return;
    var parsed = QX.parse(reply) || {};
    doc = parsed;
    docKey = JSON.stringify([parsed.machines, parsed.self_id, parsed.hotkeys]);
    settingsText = typeof reply === 'string' ? reply : null;
  }

  function poll() {
    Promise.all([readSettings(), QX.getStatus()]).then(function (got) {
      takeSettings(got[0]);
      var status = got[1] || {};
      var key = docKey + JSON.stringify([status.phase, status.peer_id, status.peer_name,
        status.controlled_by || status.controller || null]);
      if (key === lastKey) return;
      lastKey = key;
      draw(doc, status);
    }).catch(function () {});
  }

  window.QX_whenReady(function () {
    board = document.getElementById('floatBoard');
    foot = document.getElementById('floatFoot');
    poll();
    window.QX_every(poll, 1500);
    window.addEventListener('resize', function () {
      lastKey = null;
      poll();
    });
  });
})();
