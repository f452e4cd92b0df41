'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

const PEER = { id: 'peer-10-0-0-7', name: 'Lap', os: 'macos', role: 'controlled', resolution: [1440, 900], x: 192, y: 0, addr: '10.0.0.7:24801', token: 't', on_canvas: true };

// Opens the shell against the scripted native side with the given world changes.
async function devices(env, world) {
  const page = await open(env, 'shell.html', {
    native: (fake, w) => {
      Object.keys(w || {}).forEach((k) => {
        if (k === 'extraMachines') fake.state.settings.machines.push(...w[k]);
        else fake.state[k] = w[k];
      });
    },
    arg: world || {},
  });
  await page.waitForFunction(() => typeof window.QX_openPairModal === 'function');
  await tick(page);
  return page;
}

const card = (page) => page.evaluate(() => ({
  title: document.getElementById('stTitle').textContent,
  sub: document.getElementById('stSub').textContent,
  dot: getComputedStyle(document.getElementById('stDot')).backgroundColor,
  button: document.getElementById('stEngine').textContent,
  disabled: document.getElementById('stEngine').disabled,
  spinner: !!document.querySelector('#stEngine .spinner'),
  repair: !document.getElementById('stRepair').classList.contains('hidden'),
  hint: document.getElementById('netHint').classList.contains('hidden') ? null : document.getElementById('netHint').textContent,
}));

test.describe('devices page', () => {
  const env = suite(test);

  test('status card renders each engine state', async () => {
    const page = await devices(env);
    const cases = [
      [{ phase: 'stopped' }, { title: '未启动', sub: '引擎尚未启动', dot: 'rgb(189, 189, 189)', button: '启动引擎', hint: null }],
      [{ phase: 'starting' }, { title: '启动中', sub: '引擎正在启动…', button: '启动中…', disabled: true, spinner: true }],
      [{ phase: 'listening' }, { title: '监听中', sub: '等待已配对设备连接 · 同一局域网', button: '停止引擎', hint: null }],
      [{ phase: 'connected', peer_name: 'Lap', events: 12, path: 'lan', rtt_ms: 200, pong_age_ms: 100 },
        { title: '已连接', sub: '已连接 Lap · 已转发 12 个事件 · 延迟 200 ms', dot: 'rgb(7, 193, 96)',
          hint: '网络不稳定：当前延迟 200 ms 偏高，穿越操作可能卡顿' }],
      [{ phase: 'connected', peer_name: 'Lap', path: 'relay', rtt_ms: 20, pong_age_ms: 4500 },
        { sub: '已连接 Lap · 已转发 0 个事件 · 中继通道 · 延迟 20 ms',
          hint: '网络不稳定：已 5 秒没有收到对端回应，正在等待恢复（超过 6 秒将断开并自动重连）' }],
      [{ phase: 'connected', path: 'relay' }, { sub: '键鼠共享中 · 经跨网络中继' }],
      [{ phase: 'listening' }, { hint: '连接已断开，正在自动重连…' }],
      [{ phase: 'connected', peer_name: 'Boss', controller: 'Boss', events: 3 },
        { title: '被控中', sub: '正被 Boss 控制 · 对方的键鼠正在操作本机', dot: 'rgb(232, 161, 58)' }],
      [{ phase: 'error', detail: '端口被占用', repair: true }, { title: '配对已失效', sub: '端口被占用', repair: true, button: '重试' }],
      [{ phase: 'offline', detail: '' }, { title: '对方离线', sub: '', button: '重新连接', dot: 'rgb(232, 161, 58)' }],
      [{ phase: 'weird' }, { title: '未启动', button: '启动引擎' }],
    ];
    for (const [status, want] of cases) {
      await page.evaluate((s) => QX_DEV_setStatus(s), status);
      const got = await card(page);
      for (const k of Object.keys(want)) assert.deepEqual(got[k], want[k], `${JSON.stringify(status)} ${k}`);
    }
    await page.close();
  });

  test('an engine that does not come up within 10 s is reported as a start failure', async () => {
    const page = await devices(env, { status: { phase: 'stopped', detail: '', events: 0 } });
    await tick(page, 1500);
    await page.click('#stEngine');
    assert.equal((await card(page)).title, '启动中');
    await tick(page, 9000);
    assert.equal((await card(page)).title, '启动中');
    await tick(page, 1600);
    const got = await card(page);
    assert.equal(got.title, '启动失败');
    assert.match(got.sub, /^启动超时：引擎 10 秒内没有就绪。/);
    assert.equal(got.button, '重试');
    assert.equal((await calls(page, 'start_engine')).length, 1);
    await page.evaluate(() => { window.__fake.state.status = { phase: 'listening', detail: '', events: 0 }; });
    await page.click('#stEngine');
    await tick(page, 1500);
    assert.equal((await card(page)).title, '监听中');
    await page.click('#stEngine');
    await tick(page, 300);
    assert.equal((await calls(page, 'stop_engine')).length, 1);
    await page.close();
  });

  test('machine rows and their connect buttons', async () => {
    const page = await devices(env, {
      status: { phase: 'listening', detail: '', events: 0 },
      extraMachines: [PEER, { id: 'acct-9', name: 'Far', os: 'linux', role: 'controlled', resolution: [1920, 1080], x: 0, y: 200, on_canvas: false }],
    });
    await tick(page, 1500);
    const rows = await page.$$eval('.machine-row', (rs) => rs.map((r) => [r.querySelector('.row-title').textContent,
      r.querySelector('.row-desc').textContent, !!r.querySelector('button')]));
    assert.deepEqual(rows, [['Desk', '本机', false], ['Lap', 'macOS · 10.0.0.7', true], ['Far', '未配对 · 未添加到画布', true]]);
    await page.click('.machine-row[data-id="acct-9"] button');
    await tick(page);
    assert.equal((await calls(page, 'start_engine')).length, 0, 'listening: nothing to start');
    await page.evaluate(() => { window.__fake.state.status = { phase: 'stopped', detail: '', events: 0 }; });
    await tick(page, 1500);
    await page.click('.machine-row[data-id="acct-9"] button');
    await tick(page);
    assert.equal((await calls(page, 'start_engine')).length, 1);
    await page.close();
  });

  test('machines the native side records show without a restart, and a save keeps their tokens', async () => {
    const page = await devices(env, { status: { phase: 'listening', detail: '', events: 0 }, extraMachines: [Object.assign({}, PEER, { token: 't1' })] });
    await tick(page, 1500);
    const rows = () => page.$$eval('.machine-row', (rs) => rs.map((r) => r.getAttribute('data-id') + '|' + r.querySelector('.row-desc').textContent));
    assert.deepEqual(await rows(), ['pc|本机', 'peer-10-0-0-7|macOS · 10.0.0.7']);
    const off = (id, name, extra) => Object.assign({ id, name, os: 'linux', role: 'controlled', resolution: [1920, 1080], x: 300, y: 0, on_canvas: false }, extra);
    await page.evaluate((added) => window.__fake.nativeChange((s) => {
      s.machines[1].token = 't2'; // paired again: the answer stored a new token
      s.machines.push(...added);
    }), [off('peer-10-0-0-8', 'Answered', { addr: '10.0.0.8:24801', token: 'ta' }),
      off('acct-d1', 'Connected', { addr: '10.0.0.9:24801', token: 'tc' }),
      off('acct-g1', 'Granted', {})]);
    await tick(page, 1500);
    assert.deepEqual(await rows(), ['pc|本机', 'peer-10-0-0-7|macOS · 10.0.0.7', 'peer-10-0-0-8|Linux · 10.0.0.8 · 未添加到画布',
      'acct-d1|Linux · 10.0.0.9 · 未添加到画布', 'acct-g1|未配对 · 未添加到画布']);
    await page.click('#addToCanvas');
    assert.deepEqual(await page.$$eval('.picker-item', (is) => is.map((i) => i.getAttribute('data-id'))), ['peer-10-0-0-8', 'acct-d1', 'acct-g1']);
    await page.click('.picker-item[data-id="acct-d1"]');
    await tick(page);
    const stored = await page.evaluate(() => window.__fake.state.settings.machines.map((m) => [m.id, m.token || null, m.on_canvas !== false]));
    assert.deepEqual(stored, [['pc', null, true], ['peer-10-0-0-7', 't2', true], ['peer-10-0-0-8', 'ta', false],
      ['acct-d1', 'tc', true], ['acct-g1', null, false]]);
    await page.close();
  });

  test('a paired machine off the canvas is named in the hint; a controller known by its address by its name', async () => {
    const page = await devices(env, { status: { phase: 'listening', detail: '', events: 0 }, extraMachines: [Object.assign({}, PEER, { on_canvas: false })] });
    await tick(page, 1500);
    assert.equal((await card(page)).hint, '已配对的 Lap 还没放到画布上：点「＋ 添加到画布」把它放到本机旁边，才能把鼠标移过去');
    await page.evaluate(() => { window.__fake.state.status = { phase: 'connected', peer_id: null, peer_name: '10.0.0.7', controller: '10.0.0.7', detail: '', events: 2 }; });
    await tick(page, 1500);
    assert.equal((await card(page)).sub, '正被 Lap 控制 · 对方的键鼠正在操作本机');
    assert.equal(await page.textContent('.block[data-id="pc"] .block-status'), '被控中 · Lap');
    await page.close();
  });

  const toastText = (page) => page.textContent('#qxToast');

  // The card shows A; A leaves and B (the same name, another address) takes the slot before the
  // page looks again. The click on A's card names A: B is not answered, the toast says A had
  // ended, and the next look shows B, which its own card answers.
  test('a pairing card answers only the request it showed, and its toast follows the reply', async () => {
    const page = await devices(env, { pairRequest: { name: 'Lap', id: 'm1', addr: '10.0.0.7:5000', number: 4 } });
    await tick(page, 1000);
    assert.equal(await page.textContent('#reqTitle'), 'Lap 想连接这台电脑');
    assert.equal(await page.textContent('#reqSub'), '来自 10.0.0.7:5000 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
    await page.evaluate(() => { document.getElementById('reqTitle').textContent = 'marker'; });
    await tick(page, 1000);
    assert.equal(await page.textContent('#reqTitle'), 'marker', 'same request is not redrawn');

    await page.evaluate(() => { window.__fake.state.pairRequest = { name: 'Lap', id: 'm1', addr: '10.0.0.8:5001', number: 5 }; });
    await page.click('#reqAccept');
    await tick(page);
    assert.equal(await page.isVisible('#reqCard'), false);
    assert.equal(await toastText(page), '这条连接请求已经结束（对方撤回了或等待超时），你的答复没有生效');
    await tick(page, 1000);
    assert.equal(await page.textContent('#reqSub'), '来自 10.0.0.8:5001 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
    await page.click('#reqDecline');
    await tick(page);
    assert.equal(await toastText(page), '已拒绝这条连接请求');
    assert.deepEqual((await calls(page, 'answer_pair_request')).map((c) => c.args),
      [{ number: 4, accept: true }, { number: 5, accept: false }]);
    // The program holds an answered request until its session looks: the page does not ask again.
    await tick(page, 1000);
    assert.equal(await page.isVisible('#reqCard'), false);

    // A request taken: the success text; a command that failed: its own text, and the request,
    // of which nothing is known, shows again.
    await page.evaluate(() => { window.__fake.state.pairRequest = { name: 'Tab', id: 'm2', addr: '10.0.0.9:5002', number: 6 }; });
    await tick(page, 1000);
    await page.click('#reqAccept');
    await tick(page);
    assert.equal(await toastText(page), '已同意，对方正在完成配对');
    await page.evaluate(() => {
      window.__fake.state.pairRequest = { name: 'Tab', id: 'm2', addr: '10.0.0.9:5003', number: 7 };
      window.__fake.reply('answer_pair_request', () => { throw '引擎没有响应'; });
    });
    await tick(page, 1000);
    await page.click('#reqAccept');
    await tick(page);
    assert.equal(await toastText(page), '引擎没有响应');
    await tick(page, 1000);
    assert.equal(await page.isVisible('#reqCard'), true);
    await page.close();
  });

  test('a code card answers the request it showed, once, and its toast follows the reply', async () => {
    const page = await devices(env, { codeRequest: { id: 'a1', name: 'Tab', email: 'x@y.io' } });
    await tick(page, 1000);
    assert.equal(await page.isVisible('#reqCard'), false);
    assert.equal(await page.textContent('#codeReqSub'),
      '账号 x@y.io · 对方输入了本机验证码 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
    // A look sent before the click comes back after the answer, with the answered request: it is
    // not shown again. A look sent after the answer came back is believed: the service may offer
    // the request again once an answer failed.
    await page.evaluate(() => {
      window.__fake.reply('get_code_pair_request', () => new Promise((resolve) => {
        const held = JSON.stringify(window.__fake.state.codeRequest || { id: null });
        window.__releaseLook = () => resolve(held);
      }));
    });
    await tick(page, 1000);
    await page.click('#codeReqDecline');
    await tick(page);
    assert.equal(await toastText(page), '已拒绝这条连接请求');
    await page.evaluate(() => window.__releaseLook());
    await tick(page);
    assert.equal(await page.isVisible('#codeReqCard'), false);
    await page.evaluate(() => {
      window.__fake.reply('get_code_pair_request', () => JSON.stringify(window.__fake.state.codeRequest || { id: null }));
      window.__fake.state.codeRequest = { id: 'a1', name: 'Tab', email: 'x@y.io' };
    });
    await tick(page, 1000);
    assert.equal(await page.isVisible('#codeReqCard'), true);
    await page.click('#codeReqDecline');
    await tick(page);

    // Another request took the slot before the click: the answer names the one shown and is
    // refused with the program's text.
    await page.evaluate(() => { window.__fake.state.codeRequest = { id: 'a2', name: 'Pad', email: 'p@y.io' }; });
    await tick(page, 1000);
    await page.evaluate(() => { window.__fake.state.codeRequest = { id: 'a3', name: 'Pad', email: 'p@y.io' }; });
    await page.click('#codeReqAccept');
    await tick(page);
    assert.equal(await toastText(page), '没有待答复的验证码连接请求');
    assert.deepEqual((await calls(page, 'answer_code_pair_request')).map((c) => c.args),
      [{ id: 'a1', accept: false }, { id: 'a1', accept: false }, { id: 'a2', accept: true }]);
    await tick(page, 1000);
    assert.equal(await page.isVisible('#codeReqCard'), true);

    // The service's refusal and a failed save reach the user as they are; success only on "ok".
    for (const failure of ['这条请求已经被处理过了。', '同意已发出，但本机保存对方凭据失败：磁盘已满']) {
      await page.evaluate((text) => { window.__fake.reply('answer_code_pair_request', () => { throw text; }); }, failure);
      await page.click('#codeReqAccept');
      await tick(page);
      assert.equal(await toastText(page), failure);
      await page.evaluate(() => { window.__fake.state.codeRequest = { id: 'a' + Date.now(), name: 'Pad', email: 'p@y.io' }; });
      await tick(page, 1000);
    }
    await page.evaluate(() => { window.__fake.reply('answer_code_pair_request', () => JSON.stringify({ status: 'ok' })); });
    await page.click('#codeReqAccept');
    await tick(page);
    assert.equal(await toastText(page), '已同意，对方正在完成配对');
    await page.close();
  });

  test('own address and pair code with its countdown', async () => {
    const page = await devices(env, { pairCode: { code: '654321', seconds_left: 2 } });
    assert.equal(await page.textContent('#ipLine'), '本机 IP：10.0.0.5（在另一台电脑上输入它连接本机）');
    assert.equal(await page.textContent('#codeVal'), '654321');
    await tick(page, 1000);
    assert.equal(await page.textContent('#codeCountdown'), '（1 秒后刷新）');
    await page.evaluate(() => { window.__fake.state.pairCode = { code: null }; });
    const before = (await calls(page, 'get_my_pair_code')).length;
    await tick(page, 2000);
    assert.equal((await calls(page, 'get_my_pair_code')).length, before + 1);
    assert.equal(await page.textContent('#codeVal'), '登录后显示');
    assert.equal(await page.textContent('#codeCountdown'), '');
    await page.close();

    const noIp = await devices(env, { localIp: '' });
    assert.equal(await noIp.textContent('#ipLine'), '本机 IP：未获取到（本机没有可用的局域网连接）');
    await noIp.close();
  });

  test('browser demonstration mode says so and keeps the engine button off', async () => {
    const page = await open(env, 'shell.html');
    await page.waitForFunction(() => typeof window.QX_openPairModal === 'function');
    await tick(page);
    const got = await card(page);
    assert.equal(got.title, '启动失败');
    assert.equal(got.sub, '桥未接通：当前是浏览器演示模式，引擎、发现与配对都不可用。请在 Quorvex 应用里使用这些功能。');
    assert.equal(got.disabled, true);
    await page.evaluate(async () => {
      const doc = await QX.getSettings();
      doc.machines.push({ id: 'm2', name: 'Lap', os: 'macos', role: 'controlled', resolution: [1440, 900], x: 192, y: 0 });
      await QX.saveSettings(doc);
      await QX_refreshDevices();
    });
    await page.click('.machine-row[data-id="m2"] button');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '演示模式：在 Quorvex 应用里点连接会启动引擎，连接 Lap');
    await page.evaluate(() => QX_DEV_setPairRequest({ name: 'Demo', id: 'd', addr: '192.168.1.30' }));
    assert.equal(await page.textContent('#reqTitle'), 'Demo 想连接这台电脑');
    await page.click('#reqDecline');
    assert.equal(await page.evaluate(() => window.__qxDemoPairReq), null);
    await page.close();
  });
});

test.describe('pairing dialog', () => {
  const env = suite(test);

  test('lists discovered machines and pairs with one', async () => {
    const page = await devices(env, { peers: [{ id: 'm7', name: 'Lap', os: 'macos', ip: '10.0.0.7', port: 24801, resolution: [1440, 900] }] });
    await page.click('#pairMain');
    await tick(page);
    assert.equal(await page.textContent('#pairTitle'), '连接设备 · 自动检测');
    // A new machine does not announce itself until its user allows it.
    assert.match(await page.textContent('#pairOverlay'), /没有发现设备？[^]*另一台电脑要在「设置」里打开「允许被新设备发现」才会出现在这里/);
    assert.deepEqual(await page.$$eval('#pairFound .found-row', (rs) => rs.map((r) => r.textContent)),
      ['MacLapmacOS · 10.0.0.7 · 同一局域网连接']);
    await page.evaluate(() => {
      window.__fake.reply('start_pairing_request', () => new Promise((r) => setTimeout(() => r('{"peer_name":"Lap"}'), 5000)));
    });
    await page.click('#pairFound .found-row button');
    assert.equal(await page.textContent('#pairTitle'), '连接设备 · 等待对方同意');
    await tick(page, 5000);
    assert.equal(await page.isVisible('#pairOverlay'), false);
    assert.equal(await page.textContent('#qxToast'), '配对成功，设备已连接');
    // The click names the address its row showed: the program asks only there.
    assert.deepEqual((await calls(page, 'start_pairing_request')).map((c) => c.args), [{ id: 'm7', ip: '10.0.0.7' }]);
    await page.close();
  });

  test('the code screen takes pasted digits and reports failures in red', async () => {
    const page = await devices(env);
    await page.click('#pairArrow');
    await page.click('.split-item[data-method="verify"]');
    await tick(page, 60);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('code-cell')), true);
    await page.click('#codeSend');
    assert.equal(await page.textContent('#codeStatus'), '先输完对方设备页上当前显示的 6 位验证码。');
    assert.equal(await page.evaluate(() => document.getElementById('codeStatus').style.color), 'rgb(229, 69, 69)');
    await page.evaluate(() => {
      const cell = document.querySelector('.code-cell');
      const data = new DataTransfer();
      data.setData('text', '12 34-5678');
      cell.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      window.__fake.reply('start_code_pairing', () => { throw '验证码不对或已过期'; });
    });
    assert.deepEqual(await page.$$eval('.code-cell', (cs) => cs.map((c) => c.value)), ['1', '2', '3', '4', '5', '6']);
    await page.click('#codeSend');
    await tick(page);
    assert.equal(await page.textContent('#waitTitle'), '没有完成配对');
    assert.equal(await page.textContent('#waitMsg'), '验证码不对或已过期');
    assert.deepEqual((await calls(page, 'start_code_pairing')).map((c) => c.args), [{ code: '123456' }]);
    await page.click('#waitBack');
    assert.equal(await page.textContent('#pairTitle'), '连接设备 · 输入验证码');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#pairOverlay'), false);
    await page.close();
  });

  test('the IP screen checks its input and gives up after 90 s', async () => {
    const page = await devices(env);
    await page.click('#pairArrow');
    await page.click('.split-item[data-method="ip"]');
    await tick(page);
    assert.equal(await page.textContent('#pairMyIp'), '10.0.0.5');
    await page.click('#ipSend');
    assert.equal(await page.textContent('#ipStatus'), '先输入对方电脑的 IP 地址（在对方的这个弹窗里能看到「本机 IP」）。');
    await page.evaluate(() => { window.__fake.reply('start_pairing_request_ip', () => new Promise(() => {})); });
    await page.fill('#ipInput', '  10.0.0.9 ');
    await page.click('#ipSend');
    await tick(page, 89000);
    assert.equal(await page.textContent('#waitTitle'), '等待对方同意…');
    await tick(page, 1000);
    assert.equal(await page.textContent('#waitMsg'), '等待超时：对方没有回应。确认对方在线后重试，或换一种连接方式。');
    assert.deepEqual((await calls(page, 'start_pairing_request_ip')).map((c) => c.args), [{ ip: '10.0.0.9' }]);
    await page.click('#pairOverlay', { position: { x: 5, y: 5 } });
    assert.equal(await page.isVisible('#pairOverlay'), false);
    await page.close();
  });
});
