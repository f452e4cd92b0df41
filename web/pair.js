/* The pairing dialog's screens: discovered machines, the six-digit code, a typed IP address,
 * and the wait for the other side's answer. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var TITLES = { auto: '自动检测', verify: '输入验证码', ip: 'IP 直连', wait: '等待对方同意' };
  var LIMIT_MS = 90000;
  var RED = '#E54545';

  var dialog = $('pairDialog');
  var title = $('pairTitle');
  var found = $('pairFound');
  var rescan = $('pairRescan');
  var cells = Array.prototype.slice.call($('codeCells').querySelectorAll('.code-cell'));
  var codeStatus = $('codeStatus');
  var ipInput = $('ipInput');
  var ipStatus = $('ipStatus');
  var myIp = $('pairMyIp');
  var waitTitle = $('waitTitle');
  var waitMsg = $('waitMsg');
  var lastMethod = 'auto';
  var flow = 0;

  function el(tag, cls, text) {
    return window.QX_el(tag, cls, text);
  }

  function show(screen) {
    if (!TITLES[screen]) screen = 'auto';
    if (screen !== 'wait') lastMethod = screen;
    title.textContent = '连接设备 · ' + TITLES[screen];
    var screens = dialog.querySelectorAll('.pair-screen');
    for (var i = 0; i < screens.length; i++) {
      screens[i].classList.toggle('hidden', screens[i].getAttribute('data-screen') !== screen);
    }
    if (screen === 'verify') setTimeout(function () { cells[0].focus(); }, 60);
  }

  function setStatus(node, text, red) {
    node.textContent = text;
    node.style.color = red ? RED : '';
  }

  function badge(os) {
    if (os === 'macos') return 'Mac';
    if (os === 'linux') return 'Lin';
    return 'Win';
  }

  function osLabel(os) {
    if (os === 'macos') return 'macOS';
    if (os === 'linux') return 'Linux';
    return 'Windows';
  }

  function renderFound(peers) {
    found.textContent = '';
    if (!peers.length) {
      var empty = el('div', 'found-empty');
      empty.appendChild(el('div', null, '暂未发现设备'));
      empty.appendChild(el('div', 'muted', '确认另一台电脑也打开了 Quorvex 并连着同一个 Wi-Fi，或改用输入验证码 / IP 直连'));
      found.appendChild(empty);
      return;
    }
    peers.forEach(function (peer) {
      var row = el('div', 'row found-row');
      row.appendChild(el('span', 'os-badge', badge(peer.os)));
      var text = el('div', 'row-text');
      text.appendChild(el('div', 'row-title', peer.name));
      text.appendChild(el('div', 'row-desc', osLabel(peer.os) + ' · ' + peer.ip + ' · 同一局域网'));
      row.appendChild(text);
      var btn = el('button', 'btn primary', '连接');
      btn.type = 'button';
      btn.addEventListener('click', function () {
        request(function () { return QX.requestPairing(peer.id, peer.ip); });
      });
      row.appendChild(btn);
      found.appendChild(row);
    });
  }

  function search() {
    return QX.discover().then(renderFound, function () { renderFound([]); });
  }

  // Sends one request and waits for the other side, at most LIMIT_MS on this page. Only the
  // latest request writes its outcome.
  function request(start) {
    flow += 1;
    var mine = flow;
    show('wait');
    waitTitle.textContent = '等待对方同意…';
    setStatus(waitMsg, '最长等 60 秒；对方拒绝或超时，这里会显示结果。', false);
    var timer = null;
    var limit = new Promise(function (resolve, reject) {
      timer = setTimeout(function () {
        reject(new Error('等待超时：对方没有回应。确认对方在线后重试，或换一种连接方式。'));
      }, LIMIT_MS);
    });
    var sent;
    try {
      sent = Promise.resolve(start());
    } catch (e) {
      sent = Promise.reject(e);
    }
    Promise.race([sent, limit]).then(function () {
      clearTimeout(timer);
      if (mine !== flow) return;
      window.toast('配对成功，设备已连接');
      if (typeof window.QX_closePairModal === 'function') window.QX_closePairModal();
      else window.QX_go('devices');
      if (typeof window.QX_refreshDevices === 'function') window.QX_refreshDevices();
    }, function (err) {
      clearTimeout(timer);
      if (mine !== flow) return;
      waitTitle.textContent = '没有完成配对';
      setStatus(waitMsg, window.QX_failureText(err, '连接失败'), true);
    });
  }

  function codeDigits() {
    return cells.map(function (c) { return c.value; }).join('');
  }

  function bindCells() {
    cells.forEach(function (cell, i) {
      cell.addEventListener('input', function () {
        var digit = (cell.value.match(/[0-9]/) || [''])[0];
        cell.value = digit;
        if (digit && i + 1 < cells.length) cells[i + 1].focus();
      });
      cell.addEventListener('keydown', function (event) {
        if (event.key === 'Backspace' && !cell.value && i > 0) {
          event.preventDefault();
          cells[i - 1].focus();
        }
      });
      cell.addEventListener('paste', function (event) {
        var text = (event.clipboardData || window.clipboardData).getData('text') || '';
        var digits = text.replace(/[^0-9]/g, '').substring(0, cells.length);
        if (!digits) return;
        event.preventDefault();
        for (var k = 0; k < digits.length; k++) cells[k].value = digits.charAt(k);
        cells[Math.min(digits.length, cells.length - 1)].focus();
      });
    });
  }

  function sendCode() {
    if (typeof QX.codePairing !== 'function') {
      setStatus(codeStatus, '验证码连接功能未装载：请重启 Quorvex 应用再试（浏览器里打开本页时此功能不可用）。', true);
      return;
    }
    var code = codeDigits();
    if (!/^[0-9]{6}$/.test(code)) {
      setStatus(codeStatus, '先输完对方设备页上当前显示的 6 位验证码。', true);
      return;
    }
    request(function () { return QX.codePairing(code); });
  }

  function sendIp() {
    if (typeof QX.requestPairingIp !== 'function') {
      setStatus(ipStatus, 'IP 连接功能未装载：请重启 Quorvex 应用再试（浏览器里打开本页时此功能不可用）。', true);
      return;
    }
    var ip = ipInput.value.trim();
    if (!ip) {
      setStatus(ipStatus, '先输入对方电脑的 IP 地址（在对方的这个弹窗里能看到「本机 IP」）。', true);
      return;
    }
    request(function () { return QX.requestPairingIp(ip); });
  }

  function init() {
    bindCells();
    $('codeSend').addEventListener('click', sendCode);
    $('ipSend').addEventListener('click', sendIp);
    ipInput.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') sendIp();
    });
    $('waitBack').addEventListener('click', function () { show(lastMethod); });
    var links = dialog.querySelectorAll('[data-go]');
    for (var i = 0; i < links.length; i++) {
      links[i].addEventListener('click', function (event) { show(event.currentTarget.getAttribute('data-go')); });
    }
    rescan.addEventListener('click', function () {
      var iconEl = rescan.querySelector('.icon');
      if (iconEl) iconEl.classList.add('spin');
      search().then(function () {
        setTimeout(function () {
          if (iconEl) iconEl.classList.remove('spin');
          window.toast('搜索完成');
        }, 800);
      });
    });
    (QX.localIp ? QX.localIp() : Promise.resolve('')).then(function (ip) {
      myIp.textContent = ip || '未获取到（本机没有可用的局域网连接）';
    });
    search();
  }

  window.QX_initPair = init;
  window.QX_pairShow = show;
})();
