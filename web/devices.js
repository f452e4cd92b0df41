/* Devices page: engine status card and engine button, incoming pairing requests, this machine's
 * IP address and pair code, the discovery round and the list of machines. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var setText = window.QX_setText;

  var PHASES = {
    stopped: ['未启动', '引擎尚未启动', '#BDBDBD', '启动引擎'],
    starting: ['启动中', '引擎正在启动…', '#FAAD14', '启动中…'],
    listening: ['监听中', '等待已配对设备连接 · 同一局域网', '#FAAD14', '停止引擎'],
    connecting: ['连接中', '正在连接对端设备…', '#FAAD14', '停止引擎'],
    connected: ['已连接', '键鼠共享中 · 同一局域网', '#07C160', '停止引擎'],
    error: ['启动失败', '', '#E54545', '重试'],
    offline: ['对方离线', '', '#E8A13A', '重新连接']
  };
  var START_LIMIT_MS = 10000;
  var START_TIMEOUT = '启动超时：引擎 10 秒内没有就绪。处理：确认托盘里没有另一个 Quorvex 占着端口，关掉多余实例后点「重试」；' +
    '仍然失败请看诊断日志（engine.log）。';
  var DEMO_DETAIL = '桥未接通：当前是浏览器演示模式，引擎、发现与配对都不可用。请在 Quorvex 应用里使用这些功能。';

  var el = {
    dot: $('stDot'), title: $('stTitle'), sub: $('stSub'), repair: $('stRepair'), engine: $('stEngine'),
    hint: $('netHint'), ip: $('ipLine'), code: $('codeVal'), countdown: $('codeCountdown'), rows: $('machineRows'),
    req: $('reqCard'), reqTitle: $('reqTitle'), reqSub: $('reqSub'), reqAccept: $('reqAccept'), reqDecline: $('reqDecline'),
    codeReq: $('codeReqCard'), codeReqTitle: $('codeReqTitle'), codeReqSub: $('codeReqSub'),
    codeReqAccept: $('codeReqAccept'), codeReqDecline: $('codeReqDecline'), updBannerBtn: $('updBannerBtn')
  };

  var phase = null;
  var deadline = null;
  var hadConnection = false;
  // The requests on the cards: a LAN request by the number this machine gave it, a code request
  // by its id. An answer names the request its card showed, never whichever waits when it lands.
  var shownReq = null;
  var shownCodeReq = null;
  // The LAN request this page answered last: the program holds it until its session looks.
  var answeredReq = null;
  // The code request answered last. A look sent before its answer came back may still show it
  // and is not believed; one sent later is (a request whose answer failed can come back).
  var answeredCodeReq = null;
  var codeAnswerPending = false;
  var codeAnswersBack = 0;
  var countdown = -1;
  var lastPeersKey = null;
  var demo = !QX.isNative();

  function call(name, arg) {
    if (typeof window[name] === 'function') return window[name](arg);
    return undefined;
  }

  var machines = []; // of the settings, as last listed
  var selfId = null;

  function controlledBy(status) {
    // The engine names the controlling machine "controller"; "controlled_by" is read as well.
    return window.QX_statusPeerLabel(status.controlled_by || status.controller || null, machines);
  }

  // The engine drives only machines placed on the canvas: a paired machine that is not there
  // is why nothing connects, and the page says so.
  function offCanvasHint() {
    var off = [];
    var placed = false;
    machines.forEach(function (m) {
      if (!m.token || m.id === selfId) return;
      if (m.on_canvas === false) off.push(m.name);
      else placed = true;
    });
    if (placed || !off.length) return '';
    return '已配对的 ' + off[0] + ' 还没放到画布上：点「＋ 添加到画布」把它放到本机旁边，才能把鼠标移过去';
  }

  function render(status) {
    status = status || { phase: 'stopped' };
    phase = status.phase;
    call('QX_canvasLive', { status: status });
    var row = PHASES[status.phase] || PHASES.stopped;
    var title = row[0];
    var sub = row[1];
    var color = row[2];
    var connected = status.phase === 'connected';
    if (connected && status.peer_name) {
      sub = '已连接 ' + window.QX_statusPeerLabel(status.peer_name, machines) + ' · 已转发 ' + (status.events || 0) + ' 个事件' +
        (status.path === 'relay' ? ' · 中继通道' : '');
    } else if (connected && status.path === 'relay') {
      sub = '键鼠共享中 · 经跨网络中继';
    }
    if ((status.phase === 'connecting' || status.phase === 'error' || status.phase === 'offline') && status.detail) {
      sub = status.detail;
    }
    if (connected) {
      hadConnection = true;
      if (typeof status.rtt_ms === 'number') sub += ' · 延迟 ' + status.rtt_ms + ' ms';
    }
    var hint = '';
    if (connected && typeof status.pong_age_ms === 'number' && status.pong_age_ms > 3000) {
      hint = '网络不稳定：已 ' + Math.round(status.pong_age_ms / 1000) +
        ' 秒没有收到对端回应，正在等待恢复（超过 6 秒将断开并自动重连）';
    } else if (connected && typeof status.rtt_ms === 'number' && status.rtt_ms >= 150) {
      hint = '网络不稳定：当前延迟 ' + status.rtt_ms + ' ms 偏高，穿越操作可能卡顿';
    } else if (hadConnection && (status.phase === 'connecting' || status.phase === 'listening')) {
      hint = '连接已断开，正在自动重连…';
    } else if (status.phase === 'listening') {
      hint = offCanvasHint();
    }
    setText(el.hint, hint);
    el.hint.classList.toggle('hidden', !hint);
    el.repair.classList.toggle('hidden', !status.repair);
    if (status.repair) title = '配对已失效';
    var controller = controlledBy(status);
    if (controller) {
      title = '被控中';
      sub = '正被 ' + controller + ' 控制 · 对方的键鼠正在操作本机';
      color = '#E8A13A';
    }
    setText(el.title, title);
    setText(el.sub, sub);
    if (el.dot.style.background !== color) el.dot.style.background = color;
    var starting = status.phase === 'starting';
    el.dot.classList.toggle('pulse', starting);
    var button = (starting ? 'spinner|' : '') + row[3];
    if (el.engine.getAttribute('data-shown') !== button) {
      el.engine.setAttribute('data-shown', button);
      el.engine.textContent = '';
      if (starting) el.engine.appendChild(window.QX_el('span', 'spinner'));
      el.engine.appendChild(document.createTextNode(row[3]));
    }
    el.engine.disabled = starting || demo;
    call('QX_permGuide', status);
  }

  function refresh() {
    return QX.getStatus().then(function (status) {
      if (!status) return;
      if (deadline !== null && (status.phase === 'starting' || status.phase === 'stopped')) {
        if (Date.now() > deadline) {
          deadline = null;
          render({ phase: 'error', detail: START_TIMEOUT });
        } else {
          render({ phase: 'starting' });
        }
        return;
      }
      if (status.phase !== 'starting') deadline = null;
      render(status);
    }, function () {});
  }

  function refreshSoon() {
    setTimeout(refresh, 300);
  }

  function startEngine() {
    render({ phase: 'starting' });
    deadline = Date.now() + START_LIMIT_MS;
    QX.startEngine().then(refreshSoon);
  }

  function canStart() {
    return phase === 'stopped' || phase === 'error' || phase === 'offline';
  }

  function onEngineClick() {
    if (demo) return;
    if (canStart()) startEngine();
    else QX.stopEngine().then(refreshSoon);
  }

  // A card that is already hidden is left alone: the request polls mostly find none.
  function hide(card) {
    if (!card.classList.contains('hidden')) card.classList.add('hidden');
  }

  // Pairing request cards: the texts are written again only for a different request.
  function renderPairRequest(req) {
    if (!req || req.number === answeredReq) {
      hide(el.req);
      return;
    }
    if (req.number !== shownReq) {
      shownReq = req.number;
      el.reqTitle.textContent = req.name + ' 想连接这台电脑';
      el.reqSub.textContent = '来自 ' + req.addr + ' · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）';
    }
    el.req.classList.remove('hidden');
  }

  function renderCodeRequest(req) {
    if (!req) {
      hide(el.codeReq);
      return;
    }
    if (req.id !== shownCodeReq) {
      shownCodeReq = req.id;
      el.codeReqTitle.textContent = req.name + ' 想连接这台电脑';
      el.codeReqSub.textContent = '账号 ' + req.email +
        ' · 对方输入了本机验证码 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）';
    }
    el.codeReq.classList.remove('hidden');
  }

  var ANSWER_ENDED = '这条连接请求已经结束（对方撤回了或等待超时），你的答复没有生效';

  // The toast says what the reply says: taken, ended before the answer arrived, or failed.
  function answer(code, accept) {
    var taken = accept ? '已同意，对方正在完成配对' : '已拒绝这条连接请求';
    var reply;
    if (code) {
      el.codeReq.classList.add('hidden');
      answeredCodeReq = shownCodeReq;
      shownCodeReq = null;
      codeAnswerPending = true;
      var back = function () {
        codeAnswerPending = false;
        codeAnswersBack++;
      };
      var sent = QX.answerCodePairRequest(answeredCodeReq, accept);
      sent.then(back, back);
      reply = sent.then(function () { return taken; });
    } else {
      el.req.classList.add('hidden');
      var number = shownReq;
      answeredReq = number;
      shownReq = null;
      reply = QX.answerPairRequest(number, accept).then(function (took) {
        return took ? taken : ANSWER_ENDED;
      }, function (err) {
        // Nothing is known of the request: it shows again if it still waits.
        if (answeredReq === number) answeredReq = null;
        throw err;
      });
    }
    reply.then(window.toast, function (err) {
      window.toast(window.QX_failureText(err, '答复没有送达，请重试'));
    });
  }

  function pollPairRequest() {
    QX.getPairRequest().then(renderPairRequest, function () {});
  }

  function pollCodeRequest() {
    var backBefore = codeAnswersBack;
    QX.getCodePairRequest().then(function (req) {
      var stale = codeAnswerPending || backBefore !== codeAnswersBack;
      renderCodeRequest(req && stale && req.id === answeredCodeReq ? null : req);
    }, function () {});
  }

  function showCountdown() {
    setText(el.countdown, countdown >= 0 ? '（' + countdown + ' 秒后刷新）' : '');
  }

  function fetchCode() {
    QX.myPairCode().then(function (reply) {
      if (reply && reply.code) {
        setText(el.code, reply.code);
        countdown = typeof reply.seconds_left === 'number' ? reply.seconds_left : 60;
      } else {
        setText(el.code, '登录后显示');
        countdown = -1;
      }
      showCountdown();
    }, function () {});
  }

  function countdownTick() {
    if (countdown > 0) {
      countdown -= 1;
      showCountdown();
    } else if (countdown === 0) {
      countdown = -1;
      showCountdown();
      fetchCode();
    }
  }

  function discoveryRound() {
    QX.discover().then(function (peers) {
      call('QX_canvasLive', { peers: peers });
      var key = JSON.stringify(peers.map(function (p) { return [p.id, p.resolution]; }));
      if (key !== lastPeersKey) {
        lastPeersKey = key;
        call('QX_setPeers', peers);
      }
    }, function () {});
  }

  function osLabel(os) {
    if (os === 'macos') return 'macOS';
    if (os === 'linux') return 'Linux';
    return 'Windows 11';
  }

  function hostOf(addr) {
    return String(addr).split(':')[0];
  }

  function renderRows() {
    return QX.getSettings().then(function (doc) {
      machines = (doc && doc.machines) || [];
      selfId = doc && doc.self_id;
      el.rows.textContent = '';
      machines.forEach(function (m) {
        var own = m.id === doc.self_id;
        var row = window.QX_el('div', 'row machine-row');
        row.setAttribute('data-id', m.id);
        var text = window.QX_el('div', 'row-text');
        text.appendChild(window.QX_el('div', 'row-title', m.name));
        var desc = own ? '本机' : (m.addr ? osLabel(m.os) + ' · ' + hostOf(m.addr) : '未配对');
        if (!own && m.on_canvas === false) desc += ' · 未添加到画布';
        text.appendChild(window.QX_el('div', 'row-desc', desc));
        row.appendChild(text);
        if (!own) {
          var btn = window.QX_el('button', 'btn', '连接');
          btn.type = 'button';
          btn.addEventListener('click', function () { call('QX_rowConnect', m); });
          row.appendChild(btn);
        }
        el.rows.appendChild(row);
      });
    });
  }

  function showIp() {
    QX.localIp().then(function (ip) {
      el.ip.textContent = ip ? '本机 IP：' + ip + '（在另一台电脑上输入它连接本机）'
        : '本机 IP：未获取到（本机没有可用的局域网连接）';
    });
  }

  var previousRefresh = window.QX_refreshDevices;
  window.QX_refreshDevices = function () {
    if (typeof previousRefresh === 'function') previousRefresh();
    return renderRows();
  };
  window.QX_refreshStatus = refresh;
  window.QX_startEngine = startEngine;
  window.QX_engineCanStart = canStart;
  window.QX_DEV_setStatus = render;
  window.QX_DEV_setPairRequest = function (req) {
    window.__qxDemoPairReq = req || null;
    renderPairRequest(req || null);
  };
  window.QX_DEV_setCodePairRequest = function (req) {
    window.__qxDemoCodePairReq = req || null;
    renderCodeRequest(req || null);
  };

  // The native side recorded or changed a machine (a pairing answered here, a connect, a
  // grant): the list and the canvas show it without a restart.
  window.addEventListener('qx-settings-changed', function () { window.QX_refreshDevices(); });
  el.engine.addEventListener('click', onEngineClick);
  el.repair.addEventListener('click', function () { call('QX_openPairModal'); });
  el.reqAccept.addEventListener('click', function () { answer(false, true); });
  el.reqDecline.addEventListener('click', function () { answer(false, false); });
  el.codeReqAccept.addEventListener('click', function () { answer(true, true); });
  el.codeReqDecline.addEventListener('click', function () { answer(true, false); });
  el.updBannerBtn.addEventListener('click', function () { window.QX_go('about'); });

  showIp();
  renderRows();
  if (demo) {
    render({ phase: 'error', detail: DEMO_DETAIL });
  } else {
    refresh();
    window.QX_every(refresh, 1500);
    window.QX_every(pollPairRequest, 1000);
    window.QX_every(pollCodeRequest, 1000);
    fetchCode();
    window.QX_every(fetchCode, 5000);
    window.QX_every(countdownTick, 1000);
    window.QX_every(discoveryRound, 3000);
  }
})();
