/* Layout canvas of the devices page: one block per machine of the settings, dragged with
 * snapping and without overlap, resized, taken off and put back; discovered machines that are
 * not paired appear as temporary blocks. Positions are canvas units (screen pixels / 10); only
 * x, y, w, h and on_canvas are written to the settings, never the view's zoom and pan. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;

  var SNAP_PX = 8;
  var OVERLAP_TOLERANCE = 0.5;
  var MIN_W = 80, MAX_W = 1600, MIN_H = 50, MAX_H = 1000;
  var PEER_SPACING = 208;
  var FLASH_MS = 400;
  var MARGIN = 12;

  var board = $('board');
  var content = $('boardContent');
  var guideV = $('guideV');
  var guideH = $('guideH');
  var note = $('crossNote');

  var base = null; // the settings document the canvas was built from
  var selfId = null;
  var list = []; // blocks on the canvas
  var pending = []; // machines taken off the canvas
  var peers = []; // last discovered peers
  var liveStatus = null;
  var view = { ox: 0, oy: 0, spanW: 0, spanH: 0, R: 1 };
  var zoom = 1;
  var pan = { x: 0, y: 0 };
  var active = null; // drag or resize in progress
  var kept = null; // settings handed in during a drag or resize
  var built = false;
  var boardSize = { w: 600, h: 250 };

  function round1(v) {
    return Math.round(v * 10) / 10;
  }

  function clamp(v, lo, hi) {
    return Math.max(lo, Math.min(hi, v));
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

  function sizeOf(m) {
    var res = resolutionOf(m);
    if (m.w > 0 && m.h > 0) return { w: m.w, h: m.h };
    return { w: res[0] / 10, h: res[1] / 10 };
  }

  // A detached page has no layout size; the last measured size stands in for it.
  function measure() {
    if (board.clientWidth > 0 && board.clientHeight > 0) boardSize = { w: board.clientWidth, h: board.clientHeight };
    return boardSize;
  }

  function scale() {
    return view.R * zoom;
  }

  function toBlock(m) {
    var size = sizeOf(m);
    var res = resolutionOf(m);
    return {
      id: m.id, name: m.name, os: m.os, role: m.role, osLabel: osLabel(m.os),
      resText: res[0] + ' × ' + res[1], x: Number(m.x) || 0, y: Number(m.y) || 0, w: size.w, h: size.h,
      host: m.role === 'controller', tag: m.id !== selfId && m.role !== 'controller', ghost: !!m.__ghost,
      offered: !!m.__offered, addr: m.addr || null, el: null
    };
  }

  function overlaps(a, b) {
    return a.x < b.x + b.w - OVERLAP_TOLERANCE && b.x < a.x + a.w - OVERLAP_TOLERANCE &&
      a.y < b.y + b.h - OVERLAP_TOLERANCE && b.y < a.y + a.h - OVERLAP_TOLERANCE;
  }

  function overlapsAny(block, blocks) {
    for (var i = 0; i < blocks.length; i++) {
      if (blocks[i] !== block && blocks[i].id !== block.id && overlaps(block, blocks[i])) return true;
    }
    return false;
  }

  function hostOf(addr) {
    return addr ? String(addr).split(':')[0] : '';
  }

  // The machine of the settings that a discovered peer is: the same id, or the address the
  // machine was paired at (a LAN pairing records the peer as "peer-<ip>", while discovery
  // knows it by its install id). Names are not proof: anyone can announce any name.
  function machineOfPeer(machines, p) {
    for (var i = 0; i < machines.length; i++) {
      var m = machines[i];
      if (m.id === p.id || (p.ip && hostOf(m.addr) === p.ip)) return m;
    }
    return null;
  }

  // The base settings with the discovered peers appended: an unpaired one as a ghost machine;
  // a paired one that is off the canvas as that machine, offered where a ghost would stand, so
  // that dragging it puts the paired machine on the canvas. A paired machine on the canvas is
  // already shown and gets nothing more.
  function merged(doc) {
    var machines = (doc && doc.machines) || [];
    var selfOf = doc && doc.self_id;
    var maxX = machines.length ? -Infinity : 0;
    machines.forEach(function (m) {
      maxX = Math.max(maxX, (Number(m.x) || 0) + resolutionOf(m)[0] / 10);
    });
    var added = [];
    var seen = {};
    peers.forEach(function (p) {
      if (!p || !p.id) return;
      var m = machineOfPeer(machines, p);
      if (m && (m.id === selfOf || m.on_canvas !== false)) return;
      var key = m ? m.id : p.id;
      if (seen[key]) return;
      seen[key] = true;
      added.push({ peer: p, machine: m });
    });
    if (!added.length) return doc;
    var copy = JSON.parse(JSON.stringify(doc));
    added.forEach(function (a, i) {
      var x = maxX + PEER_SPACING * i;
      if (a.machine) {
        var offered = JSON.parse(JSON.stringify(a.machine));
        offered.x = x;
        offered.y = 0;
        offered.on_canvas = true;
        offered.__offered = true;
        copy.machines.push(offered);
        return;
      }
      var p = a.peer;
      var res = Array.isArray(p.resolution) && p.resolution.length >= 2 ? p.resolution : [1920, 1080];
      copy.machines.push({
        id: p.id, name: p.name, os: p.os, role: 'controlled', resolution: [res[0], res[1]],
        x: x, y: 0, on_canvas: true, __ghost: true
      });
    });
    return copy;
  }

  function place(block) {
    var S = scale();
    var size = measure();
    var left = (size.w - view.spanW * S) / 2 + pan.x + (block.x - view.ox) * S;
    var top = (size.h - view.spanH * S) / 2 + pan.y + (block.y - view.oy) * S;
    block.el.style.left = left + 'px';
    block.el.style.top = top + 'px';
    block.el.style.width = block.w * S + 'px';
    block.el.style.height = block.h * S + 'px';
  }

  function drawAll() {
    list.forEach(place);
    if (typeof window.QX_renderZoom === 'function') window.QX_renderZoom();
  }

  function makeBlock(block) {
    var node = window.QX_el('div', 'block');
    node.setAttribute('data-id', block.id);
    if (block.host) node.classList.add('host');
    if (block.ghost || block.offered) node.classList.add('ghost');
    var grip = window.QX_el('div', 'grip');
    for (var i = 0; i < 6; i++) grip.appendChild(window.QX_el('span'));
    node.appendChild(grip);
    if (block.tag) node.appendChild(window.QX_el('span', 'block-tag', '按住拖动'));
    node.appendChild(window.QX_el('div', 'block-name', block.name));
    node.appendChild(window.QX_el('div', 'block-os', block.osLabel));
    node.appendChild(window.QX_el('div', 'block-res', block.resText));
    var state = window.QX_el('div', 'block-state');
    state.appendChild(window.QX_el('span', 'sdot off'));
    state.appendChild(window.QX_el('span', 'block-status', '离线'));
    node.appendChild(state);
    var handle = window.QX_el('div', 'block-resize');
    handle.title = '拖动调整大小';
    node.appendChild(handle);
    if (block.id !== selfId && !block.ghost && !block.offered) {
      var remove = window.QX_el('button', 'block-remove');
      remove.type = 'button';
      remove.title = '移出画布';
      remove.appendChild(window.QX_icon('x.svg'));
      remove.addEventListener('click', function (event) {
        event.stopPropagation();
        window.QX_removeFromCanvas(block.id);
      });
      node.appendChild(remove);
    }
    node.addEventListener('pointerdown', function (event) { startPointer(event, block); });
    block.el = node;
    return node;
  }

  function updateNote() {
    note.textContent = window.QX_crossNote(list);
  }

  function build(doc) {
    if (active) {
      kept = doc;
      return;
    }
    base = doc;
    var shown = merged(doc);
    selfId = shown.self_id;
    var machines = shown.machines || [];
    pending = machines.filter(function (m) { return m.id !== selfId && m.on_canvas === false; });
    list = machines.filter(function (m) { return !(m.id !== selfId && m.on_canvas === false); }).map(toBlock);
    var size = measure();
    view = window.QX_viewBase(list, size.w, size.h);
    built = true;
    content.textContent = '';
    list.forEach(function (b) { content.appendChild(makeBlock(b)); });
    clampPan();
    drawAll();
    updateNote();
    applyLive();
    if (locating) flashLocated(locating);
    if (typeof window.QX_renderAddButton === 'function') window.QX_renderAddButton();
  }

  function refresh() {
    return QX.getSettings().then(build, function () { build(QX.defaults()); });
  }

  // Writes the given change into the cached settings document (a change that finds nothing to
  // do returns false) and saves it whole; then saved() says so. A save the program refused is
  // said in its place, and the canvas shows the stored settings again.
  function saveChange(change, saved) {
    return QX.getSettings().then(function (doc) {
      if (change(doc) === false) return undefined;
      return QX.saveSettings(doc).then(function () {
        if (saved) saved();
      }, function (err) {
        window.toast(window.QX_saveFailedText(err));
        window.QX_refreshDevices();
      });
    });
  }

  function machineOf(doc, id) {
    var machines = (doc && doc.machines) || [];
    for (var i = 0; i < machines.length; i++) {
      if (machines[i].id === id) return machines[i];
    }
    return null;
  }

  function flash(block) {
    if (!block.el) return;
    block.el.classList.add('reject');
    setTimeout(function () { block.el.classList.remove('reject'); }, FLASH_MS);
  }

  function showGuides(gx, gy) {
    var S = scale();
    var size = measure();
    var left = (size.w - view.spanW * S) / 2 + pan.x;
    var top = (size.h - view.spanH * S) / 2 + pan.y;
    guideV.classList.toggle('hidden', gx === null);
    guideH.classList.toggle('hidden', gy === null);
    if (gx !== null) guideV.style.left = left + (gx - view.ox) * S + 'px';
    if (gy !== null) guideH.style.top = top + (gy - view.oy) * S + 'px';
  }

  function startPointer(event, block) {
    if (event.button !== 0 || active) return;
    if (event.target.closest && event.target.closest('.block-remove')) return;
    var resizing = !!(event.target.closest && event.target.closest('.block-resize'));
    event.preventDefault();
    event.stopPropagation();
    active = {
      type: resizing ? 'resize' : 'drag', block: block, px: event.clientX, py: event.clientY,
      x: block.x, y: block.y, w: block.w, h: block.h, pointerId: event.pointerId
    };
    try {
      block.el.setPointerCapture(event.pointerId);
    } catch (e) { /* capture is a convenience */ }
    block.el.classList.add('dragging');
    block.el.addEventListener('pointermove', onMove);
    block.el.addEventListener('pointerup', onUp);
    block.el.addEventListener('pointercancel', onUp);
  }

  function onMove(event) {
    if (!active) return;
    var b = active.block;
    var S = scale();
    var dx = (event.clientX - active.px) / S;
    var dy = (event.clientY - active.py) / S;
    if (active.type === 'resize') {
      b.w = round1(clamp(active.w + dx, MIN_W, MAX_W));
      b.h = round1(clamp(active.h + dy, MIN_H, MAX_H));
      place(b);
      updateNote();
      return;
    }
    var size = measure();
    var maxX = (size.w - 2 * MARGIN) / S - b.w;
    var maxY = (size.h - 2 * MARGIN) / S - b.h;
    var rx = clamp(active.x - view.ox + dx, 0, maxX);
    var ry = clamp(active.y - view.oy + dy, 0, maxY);
    var snapped = window.QX_snap(list, b, { x: view.ox + rx, y: view.oy + ry }, SNAP_PX / S);
    b.x = view.ox + clamp(snapped.x - view.ox, 0, maxX);
    b.y = view.oy + clamp(snapped.y - view.oy, 0, maxY);
    place(b);
    showGuides(snapped.guideX, snapped.guideY);
    updateNote();
  }

  function finishDrag(b) {
    if (overlapsAny(b, list)) {
      b.x = active.x;
      b.y = active.y;
      place(b);
      updateNote();
      flash(b);
      return;
    }
    if (b.ghost) return; // a discovered machine is not part of the settings
    // A press and release without movement is a click: saving would restart the engine.
    if (b.x === active.x && b.y === active.y) return;
    var placed = {};
    list.forEach(function (blk) {
      if (!blk.ghost && (!blk.offered || blk === b)) placed[blk.id] = blk;
    });
    saveChange(function (doc) {
      (doc.machines || []).forEach(function (m) {
        var blk = placed[m.id];
        if (blk) {
          m.x = round1(blk.x);
          m.y = round1(blk.y);
          // A paired machine offered beside the canvas is put on it where it is dropped.
          if (blk.offered) m.on_canvas = true;
        }
      });
    }, function () {
      if (b.offered) {
        window.QX_refreshDevices();
        window.toast('已把 ' + b.name + ' 添加到画布');
      }
    });
  }

  function finishResize(b) {
    if (overlapsAny(b, list)) {
      b.w = active.w;
      b.h = active.h;
      place(b);
      updateNote();
      flash(b);
      return null;
    }
    if (b.ghost || b.offered) return null;
    if (b.w === active.w && b.h === active.h) return null;
    var size = { id: b.id, w: round1(b.w), h: round1(b.h) };
    saveChange(function (doc) {
      var m = machineOf(doc, size.id);
      if (m) {
        m.w = size.w;
        m.h = size.h;
      }
    });
    return size;
  }

  function onUp() {
    if (!active) return;
    var b = active.block;
    b.el.removeEventListener('pointermove', onMove);
    b.el.removeEventListener('pointerup', onUp);
    b.el.removeEventListener('pointercancel', onUp);
    b.el.classList.remove('dragging');
    showGuides(null, null);
    var resized = null;
    if (active.type === 'resize') resized = finishResize(b);
    else finishDrag(b);
    active = null;
    var doc = kept;
    kept = null;
    if (doc) {
      // The deferred build keeps the dropped places.
      list.forEach(function (blk) {
        var m = machineOf(doc, blk.id);
        if (m && !blk.ghost && !blk.offered) {
          m.x = round1(blk.x);
          m.y = round1(blk.y);
        }
      });
    } else if (resized) {
      doc = base;
    }
    if (!doc) return;
    // The save lands later; the rebuild must already show the size that it writes, or the
    // block snaps back and the next drop is checked against the old edge.
    if (resized) {
      var m = machineOf(doc, resized.id);
      if (m) {
        m.w = resized.w;
        m.h = resized.h;
      }
    }
    build(doc);
  }

  function setDot(block, kind, text) {
    if (!block.el) return;
    var dot = block.el.querySelector('.sdot');
    if (dot.className !== 'sdot ' + kind) dot.className = 'sdot ' + kind;
    window.QX_setText(block.el.querySelector('.block-status'), text);
  }

  function ownState(status) {
    if (!status) return ['off', '本机'];
    var controller = window.QX_statusPeerLabel(status.controlled_by || status.controller, base && base.machines);
    switch (status.phase) {
      case 'connected': return controller ? ['on', '被控中 · ' + controller] : ['on', '已连接'];
      case 'connecting':
      case 'starting': return ['wait', '连接中'];
      case 'listening': return ['idle', '监听中'];
      case 'offline': return ['wait', '对方离线'];
      case 'error': return ['error', '异常'];
      default: return ['off', '引擎已停止'];
    }
  }

  function otherState(block, status) {
    if (status && status.phase === 'connected' && window.QX_isStatusPeer(status, block)) {
      return ['on', '已连接' + (typeof status.events === 'number' ? ' · 已转发 ' + status.events + ' 个事件' : '')];
    }
    if (block.ghost) return ['idle', '在线 · 未连接'];
    if (block.offered) return ['idle', '在线 · 未上画布'];
    for (var i = 0; i < peers.length; i++) {
      var p = peers[i];
      if (p && (p.id === block.id || p.name === block.name || (p.ip && p.ip === hostOf(block.addr)))) return ['idle', '在线'];
    }
    if (status && (status.phase === 'connecting' || status.phase === 'starting')) return ['wait', '连接中'];
    return ['off', '离线'];
  }

  function applyLive() {
    list.forEach(function (block) {
      var s = block.id === selfId ? ownState(liveStatus) : otherState(block, liveStatus);
      setDot(block, s[0], s[1]);
    });
  }

  function clampPan() {
    var S = scale();
    var size = measure();
    pan = window.QX_clampPan(pan, view.spanW * S, view.spanH * S, size.w, size.h);
  }

  // Anchors are board pixels measured from the board's centre.
  var zoomApi = {
    get: function () {
      return { Z: zoom, S: scale(), R: view.R };
    },
    set: function (z, ax, ay) {
      var oldS = scale();
      zoom = clamp(z, 0.25, 4);
      var ratio = scale() / oldS;
      pan = { x: (ax || 0) - ((ax || 0) - pan.x) * ratio, y: (ay || 0) - ((ay || 0) - pan.y) * ratio };
      clampPan();
      drawAll();
    },
    panBy: function (dx, dy) {
      pan = { x: pan.x + dx, y: pan.y + dy };
      clampPan();
      drawAll();
    },
    fit: function () {
      zoom = 1;
      pan = { x: 0, y: 0 };
      drawAll();
    }
  };

  window.QX_zoomApi = zoomApi;
  window.QX_refreshDevices = refresh;
  window.QX_pendingDevices = function () {
    return pending.map(function (m) { return JSON.parse(JSON.stringify(m)); });
  };
  window.QX_setPeers = function (list2) {
    peers = Array.isArray(list2) ? list2 : [];
    if (built && base) build(base);
  };
  window.QX_canvasLive = function (live) {
    if (!live) return;
    if (live.status !== undefined) liveStatus = live.status;
    if (Array.isArray(live.peers)) peers = live.peers;
    applyLive();
  };
  window.QX_placeOnCanvas = function (id) {
    var m = null;
    return saveChange(function (doc) {
      m = machineOf(doc, id);
      if (!m) return false;
      var size = sizeOf(m);
      var probe = { id: m.id, x: Number(m.x) || 0, y: Number(m.y) || 0, w: size.w, h: size.h };
      if (overlapsAny(probe, list)) {
        var right = 0;
        var own = null;
        list.forEach(function (b) {
          right = Math.max(right, b.x + b.w);
          if (b.id === selfId) own = b;
        });
        m.x = list.length ? round1(right) : 0;
        m.y = own ? own.y : 0;
      }
      m.on_canvas = true;
      return true;
    }, function () {
      window.QX_refreshDevices();
      window.toast('已把 ' + m.name + ' 添加到画布');
    });
  };
  window.QX_removeFromCanvas = function (id) {
    var m = null;
    return saveChange(function (doc) {
      m = machineOf(doc, id);
      if (!m || m.id === doc.self_id) return false;
      m.on_canvas = false;
      return true;
    }, function () {
      window.QX_refreshDevices();
      window.toast('已把 ' + m.name + ' 移出画布（仍在「我的设备」里）');
    });
  };
  // The machine whose block is flashing: a rebuild meanwhile (the refresh that showing the page
  // starts may end after the flash began) flashes the new block, so the flash is not lost.
  var locating = null;

  function flashLocated(id) {
    for (var i = 0; i < list.length; i++) {
      if (list[i].id === id && list[i].el) {
        var node = list[i].el;
        node.classList.remove('locate');
        void node.offsetWidth; // restarts the animation
        node.classList.add('locate');
        node.addEventListener('animationend', function () {
          if (locating === id) locating = null;
        }, { once: true });
        return;
      }
    }
  }

  window.QX_locateMachine = function (id) {
    locating = id;
    flashLocated(id);
  };

  refresh();
})();
