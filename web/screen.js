/* Screen viewer: shows the peer's screen on a canvas and turns pointer, wheel and key input on
 * it into viewer input events for the peer. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var POLL_MS = 250;
  var MOVE_GAP_MS = 30;
  var BUTTONS = { 0: 0, 1: 2, 2: 1, 3: 3, 4: 4 }; // the browser numbers middle and right the other way round
  var VK = {
    Enter: 0x0D, NumpadEnter: 0x0D, Escape: 0x1B, Tab: 0x09, Backspace: 0x08, Space: 0x20, CapsLock: 0x14,
    NumLock: 0x90, PrintScreen: 0x2C, ScrollLock: 0x91, Pause: 0x13, ShiftLeft: 0xA0, ShiftRight: 0xA1,
    ControlLeft: 0xA2, ControlRight: 0xA3, AltLeft: 0xA4, AltRight: 0xA5, MetaLeft: 0x5B, MetaRight: 0x5C,
    ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28, Home: 0x24, End: 0x23, PageUp: 0x21,
    PageDown: 0x22, Insert: 0x2D, Delete: 0x2E, Minus: 0xBD, Equal: 0xBB, BracketLeft: 0xDB, BracketRight: 0xDD,
    Backslash: 0xDC, Semicolon: 0xBA, Quote: 0xDE, Comma: 0xBC, Period: 0xBE, Slash: 0xBF, Backquote: 0xC0,
    NumpadMultiply: 0x6A, NumpadAdd: 0x6B, NumpadSubtract: 0x6D, NumpadDecimal: 0x6E, NumpadDivide: 0x6F
  };

  var canvas = $('scrCanvas');
  var stage = $('scrStage');
  var empty = $('scrEmpty');
  var meta = $('scrMeta');
  var startBtn = $('scrStart');
  var fullBtn = $('scrFull');
  var NO_SESSION = '还没有画面。先在「设备」页连上另一台电脑，再回来点「开始看」。';
  var viewing = false;
  var timer = null;
  var polling = false;
  var lastSeq = -1;
  // Whether the picture shown is live: a frame came since viewing began and none has gone
  // missing since. A frozen picture is of a session that ended (or of one before the current
  // one), and what is clicked or typed on it must reach no machine.
  var live = false;
  var lastMove = 0;
  var bound = false;
  // What the viewer holds down on the peer: let go of when the page loses the keyboard or the
  // viewer stops, since the releases would otherwise never come and the keys stay down there.
  var heldButtons = {};
  var heldKeys = {};

  function virtualKey(code) {
    var m = /^Key([A-Z])$/.exec(code);
    if (m) return m[1].charCodeAt(0);
    m = /^Digit([0-9])$/.exec(code);
    if (m) return 48 + Number(m[1]);
    m = /^F([0-9]{1,2})$/.exec(code);
    if (m && Number(m[1]) >= 1 && Number(m[1]) <= 12) return 0x6F + Number(m[1]);
    m = /^Numpad([0-9])$/.exec(code);
    if (m) return 0x60 + Number(m[1]);
    return VK.hasOwnProperty(code) ? VK[code] : null;
  }

  function modifiers(event) {
    return (event.shiftKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.altKey ? 4 : 0) | (event.metaKey ? 8 : 0);
  }

  function send(spec) {
    if (viewing && live) QX.screenInput(spec);
  }

  // Keys go up without modifiers, so that the peer also lets go of those it pressed for them.
  function releaseHeld() {
    Object.keys(heldKeys).forEach(function (vk) { send('k,' + vk + ',0,0'); });
    Object.keys(heldButtons).forEach(function (b) { send('b,' + b + ',0'); });
    heldKeys = {};
    heldButtons = {};
  }

  // A controlling session carries the viewer's request; without one nothing would ever come.
  function sessionUp(status) {
    return !!status && status.phase === 'connected' && !!status.peer_id && !status.controller;
  }

  function clamp01(v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
  }

  function sendMove(event) {
    var box = canvas.getBoundingClientRect();
    if (!box.width || !box.height) return;
    var x = clamp01((event.clientX - box.left) / box.width);
    var y = clamp01((event.clientY - box.top) / box.height);
    send('m,' + x.toFixed(4) + ',' + y.toFixed(4));
  }

  function paint(frame) {
    if (!frame || frame.seq === lastSeq) return;
    if (!(frame.w > 0 && frame.h > 0) || frame.data.length !== frame.w * frame.h * 4) return;
    if (canvas.width !== frame.w) canvas.width = frame.w;
    if (canvas.height !== frame.h) canvas.height = frame.h;
    canvas.getContext('2d').putImageData(new ImageData(frame.data, frame.w, frame.h), 0, 0);
    lastSeq = frame.seq;
    live = true;
    empty.classList.add('hidden');
    meta.textContent = '正在接收对方画面 · ' + frame.w + '×' + frame.h + ' · 第 ' + frame.seq + ' 帧';
  }

  // The frames stop when the session ends: the picture stays, but no longer live. What it still
  // holds down went with the session; a later session's first frame is painted whatever its
  // number.
  function frozen() {
    live = false;
    lastSeq = -1;
    heldKeys = {};
    heldButtons = {};
  }

  // One request at a time: where frames are answered slower than the timer asks for them (a
  // busy machine, a large screen), the requests would pile up without end, each to be answered
  // with a whole frame of several megabytes.
  function poll() {
    if (polling) return;
    polling = true;
    QX.screenFrame().then(function (frame) {
      if (!frame) {
        frozen();
        if (!viewing) return;
        return QX.getStatus().then(function (status) {
          if (!viewing) return;
          meta.textContent = sessionUp(status) ? '已开始看，正在等对方第一帧画面…（对方需运行 0.2.6 及以上版本）' : NO_SESSION;
        });
      }
      paint(frame);
    }).catch(function () {}).then(function () { polling = false; });
  }

  function log(text, level) {
    if (typeof window.QX_logUi === 'function') window.QX_logUi(level || 'info', text);
  }

  function start() {
    // With no session the request would wait for ever: say what to do instead.
    QX.getStatus().then(function (status) {
      if (viewing) return;
      if (sessionUp(status)) begin();
      else meta.textContent = NO_SESSION;
    }, function () { meta.textContent = NO_SESSION; });
  }

  function begin() {
    viewing = true;
    live = false;
    lastSeq = -1;
    startBtn.textContent = '停止看';
    QX.screenSet(true);
    log('开始看对方屏幕');
    poll();
    if (!timer) timer = setInterval(poll, POLL_MS);
  }

  function stop() {
    releaseHeld();
    viewing = false;
    startBtn.textContent = '开始看';
    QX.screenSet(false);
    log('停止看屏幕');
    if (timer) clearInterval(timer);
    timer = null;
    meta.textContent = '已停止';
  }

  function bind() {
    if (bound) return;
    bound = true;
    canvas.addEventListener('mousemove', function (event) {
      if (!viewing) return;
      var now = Date.now();
      if (now - lastMove < MOVE_GAP_MS) return;
      lastMove = now;
      sendMove(event);
    });
    canvas.addEventListener('mousedown', function (event) {
      canvas.focus();
      if (!viewing || !BUTTONS.hasOwnProperty(event.button)) return;
      event.preventDefault();
      sendMove(event);
      heldButtons[BUTTONS[event.button]] = true;
      send('b,' + BUTTONS[event.button] + ',1');
    });
    // A button pressed on the canvas may be let go anywhere: the release is heard on the window.
    window.addEventListener('mouseup', function (event) {
      if (!viewing || !BUTTONS.hasOwnProperty(event.button) || !heldButtons[BUTTONS[event.button]]) return;
      delete heldButtons[BUTTONS[event.button]];
      send('b,' + BUTTONS[event.button] + ',0');
    });
    canvas.addEventListener('contextmenu', function (event) { event.preventDefault(); });
    canvas.addEventListener('wheel', function (event) {
      event.preventDefault();
      if (!viewing) return;
      var notch = event.deltaMode === 0 ? 100 : 3;
      var dx = event.deltaX / notch;
      var dy = -event.deltaY / notch;
      if (dx !== 0 || dy !== 0) send('w,' + dx.toFixed(3) + ',' + dy.toFixed(3));
    }, { passive: false });
    function onKey(down) {
      return function (event) {
        var vk = virtualKey(event.code);
        if (vk === null) return;
        event.preventDefault();
        if (down) heldKeys[vk] = true;
        else delete heldKeys[vk];
        send('k,' + vk + ',' + (down ? 1 : 0) + ',' + modifiers(event));
      };
    }
    canvas.addEventListener('keydown', onKey(true));
    canvas.addEventListener('keyup', onKey(false));
    // Keys and buttons let go of while the canvas or the window has no focus never reach it.
    canvas.addEventListener('blur', function () {
      var keys = Object.keys(heldKeys);
      heldKeys = {};
      keys.forEach(function (vk) { send('k,' + vk + ',0,0'); });
    });
    window.addEventListener('blur', releaseHeld);
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) releaseHeld();
    });
    fullBtn.addEventListener('click', function () {
      if (document.fullscreenElement) {
        document.exitFullscreen().catch(function () {});
      } else if (stage.requestFullscreen) {
        // Refused, the press does nothing to see: the logs page says why.
        stage.requestFullscreen().catch(function (error) { log('全屏没有打开：' + error.message, 'error'); });
      }
    });
  }

  function refresh() {
    startBtn.textContent = viewing ? '停止看' : '开始看';
    bind();
    if (viewing && !timer) timer = setInterval(poll, POLL_MS);
  }

  startBtn.addEventListener('click', function () {
    if (viewing) stop();
    else start();
  });

  window.QX_refreshScreen = refresh;
  window.QX_virtualKey = virtualKey;
  refresh();
})();
