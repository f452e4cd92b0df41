'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

test.describe('bridge in browser demonstration mode', () => {
  const env = suite(test);

  test('answers from demonstration data and keeps settings in local storage', async () => {
    const page = await open(env, 'shell.html');
    const r = await page.evaluate(async () => {
      const out = { native: QX.isNative(), defaults: QX.defaults() };
      out.peers = await QX.discover();
      out.status = await QX.getStatus();
      out.logs = await QX.readLogs();
      out.code = await QX.myPairCode();
      out.ip = await QX.localIp();
      out.perm = await QX.getPermissions();
      out.install = await QX.getInstallState();
      out.exportError = await QX.exportLogs().then(() => 'resolved', (e) => e.message);
      const doc = await QX.getSettings();
      doc.general.autostart = false;
      await QX.saveSettings(doc);
      out.stored = JSON.parse(localStorage.getItem('qx-settings-v1')).general.autostart;
      out.sameCopy = (await QX.getSettings()) === doc;
      out.copyIsDeep = QX.defaults() !== QX.defaults() && QX.defaults().machines !== QX.defaults().machines;
      return out;
    });
    assert.equal(r.native, false);
    assert.equal(r.defaults.self_id, 'pc'); // Linux user agent
    assert.deepEqual(r.defaults.machines[0], {
      id: 'pc', name: '本机', os: 'linux', role: 'controller', resolution: r.defaults.machines[0].resolution, x: 0, y: 0,
    });
    assert.deepEqual(r.defaults.hotkeys.map((h) => h.id + '=' + h.keys),
      ['switch-next=Ctrl+Alt+→', 'switch-prev=Ctrl+Alt+←', 'lock=Ctrl+Alt+L', 'goto-pc=Ctrl+Alt+1']);
    assert.equal(r.defaults.general.discoverable, false);
    assert.equal(r.peers.length, 1);
    assert.equal(r.peers[0].id, 'demo-mac');
    assert.deepEqual(r.peers[0].resolution, [3024, 1964]);
    assert.equal(r.status.phase, 'stopped');
    assert.equal(r.status.events, 0);
    assert.deepEqual(r.logs, { path: '', total: 0, entries: [], demo: true });
    assert.deepEqual(r.code, { code: r.code.code, seconds_left: 42 });
    assert.match(r.code.code, /^\d{6}$/);
    assert.equal(r.ip, '192.168.1.10');
    assert.equal(r.perm.platform, 'other');
    assert.equal(r.install.in_applications, true);
    assert.equal(r.exportError, '仅在 Quorvex 应用内可用');
    assert.equal(r.stored, false);
    assert.equal(r.sameCopy, true);
    assert.equal(r.copyIsDeep, true);
    await page.close();
  });

  test('account demonstration keeps a salted digest, never the password', async () => {
    const page = await open(env, 'about.html', { clock: false });
    const r = await page.evaluate(async () => {
      const out = {};
      out.digest = QX_sha256Hex('abc');
      out.devices = await QX.devicesList().then(() => 'resolved', (e) => e.message);
      out.reg = await QX.authRegister('a@b.co', 'secret-pw-1');
      out.again = await QX.authRegister('a@b.co', 'x').catch((e) => e);
      out.stored = localStorage.getItem('qx-auth-demo-v1');
      out.out = await QX.authLogout();
      out.bad = await QX.authLogin('a@b.co', 'wrong-pass').catch((e) => e);
      out.good = await QX.authLogin('a@b.co', 'secret-pw-1');
      out.status = await QX.authStatus();
      return out;
    });
    assert.equal(r.digest, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    assert.equal(r.devices, '演示模式下没有真实账户服务，设备列表不可用');
    assert.deepEqual(r.reg, { logged_in: true, email: 'a@b.co' });
    assert.equal(r.again, '这个邮箱已经注册过了，直接登录就行');
    assert.ok(!r.stored.includes('secret-pw-1'));
    assert.deepEqual(r.out, { logged_in: false, email: null });
    assert.equal(r.bad, '邮箱或密码不正确');
    assert.deepEqual(r.good, { logged_in: true, email: 'a@b.co' });
    assert.deepEqual(r.status, r.good);
    await page.close();
  });

  test('a stored demonstration document survives a reload', async () => {
    const page = await open(env, 'shell.html', { clock: false });
    await page.evaluate(async () => {
      const doc = await QX.getSettings();
      doc.crossing.dwell_ms = 50;
      await QX.saveSettings(doc);
    });
    await page.reload();
    assert.equal(await page.evaluate(async () => (await QX.getSettings()).crossing.dwell_ms), 50);
    await page.close();
  });

  test('pairing answers only after the demonstration delay', async () => {
    const page = await open(env, 'shell.html');
    await page.evaluate(() => {
      window.__got = [];
      QX.requestPairingIp('10.1.2.3').then((r) => window.__got.push(r));
      QX.installUpdate().then((r) => window.__got.push(r));
    });
    await tick(page, 599);
    assert.deepEqual(await page.evaluate(() => window.__got), []);
    await tick(page, 301);
    assert.deepEqual(await page.evaluate(() => window.__got),
      ['（浏览器演示模式，未真实安装）', { peer_name: '10.1.2.3' }]);
    await page.close();
  });

  test('update check compares the manifest version with the demonstration version', async () => {
    const manifest = {
      version: 'v0.3.1', notes: 'n', released_at: '2024-05-01',
      packages: { windows: { url: 'https://x.example/dl/quorvex-0.3.1.exe', sha256: 'ab', size: 12 } },
    };
    const page = await open(env, 'shell.html', { manifest, clock: false });
    const asked = [];
    await page.route('https://updates.quorvex.app/**', (route) => { asked.push(route.request().url()); return route.fulfill({ status: 503 }); });
    const r = await page.evaluate(() => QX.checkUpdate());
    assert.deepEqual(asked, ['https://updates.quorvex.app/releases/quorvex-latest.json'], 'the primary address is asked first');
    assert.deepEqual(r, {
      state: 'available', current: '0.1.0', latest: 'v0.3.1', notes: 'n', released_at: '2024-05-01',
      url: 'https://x.example/dl/quorvex-0.3.1.exe', filename: 'quorvex-0.3.1.exe', sha256: 'ab', size: 12,
    });
    await page.close();
    for (const [version, expected] of [['0.1.0', 'latest'], ['0.1', 'bad manifest version'], ['0.1.x', 'bad manifest version']]) {
      const p = await open(env, 'shell.html', { manifest: { version, packages: {} }, clock: false });
      const got = await p.evaluate(() => QX.checkUpdate().then((x) => x.state + '|' + x.url + '|' + x.size, (e) => e.message));
      assert.equal(got, expected === 'latest' ? 'latest||0' : expected, version);
      await p.close();
    }
  });
});

test.describe('bridge against the native shell', () => {
  const env = suite(test);

  test('settings are fetched once per document until a pairing stores a new machine', async () => {
    const page = await open(env, 'shell.html', {
      native: (fake) => {
        fake.reply('start_code_pairing', () => JSON.stringify({ status: 'connected' }));
      },
    });
    // The first status tells the page the native side's count of settings changes, which drops
    // a copy read before it: counted only from there, with no copy, the page's own start-up
    // reads cannot race the count.
    const before = await page.evaluate(async () => {
      await QX.getStatus();
      QX.forgetSettings();
      return window.__fake.calls.filter((c) => c.cmd === 'get_settings').length;
    });
    const r = await page.evaluate(async () => {
      // Two pages asking at once share one read; a later ask takes the copy.
      const [a, b] = await Promise.all([QX.getSettings(), QX.getSettings()]);
      const same = a === b && (await QX.getSettings()) === a;
      const n1 = window.__fake.calls.filter((c) => c.cmd === 'get_settings').length;
      const reply = await QX.codePairing('123456');
      await QX.getSettings();
      const n2 = window.__fake.calls.filter((c) => c.cmd === 'get_settings').length;
      return { same, n1, n2, reply };
    });
    assert.equal(r.same, true);
    assert.ok(r.n1 <= before + 1, `${r.n1 - before} reads for three calls`);
    assert.equal(r.n2, r.n1 + 1, 'one read after the pairing');
    assert.deepEqual(r.reply, { status: 'connected' });
    assert.deepEqual((await calls(page, 'start_code_pairing'))[0].args, { code: '123456' });
    await page.close();
  });

  test('the settings are read again once the native side reports a change, or a connect made one', async () => {
    const page = await open(env, 'shell.html', {
      native: (fake) => {
        // A connect records the machine natively; its reply alone tells the page.
        fake.reply('devices_connect', () => {
          fake.state.settings.machines.push({ id: 'acct-d1', name: 'Lap', token: 'tc' });
          return JSON.stringify({ status: 'connected' });
        });
      },
    });
    const r = await page.evaluate(async () => {
      const ids = (doc) => doc.machines.map((m) => m.id).join(',');
      const out = [];
      await QX.getStatus();
      const first = await QX.getSettings();
      await QX.getStatus();
      out.push((await QX.getSettings()) === first); // the same revision: the copy stands
      let heard = 0;
      window.addEventListener('qx-settings-changed', () => { heard++; });
      window.__fake.nativeChange((s) => { s.machines.push({ id: 'peer-10-0-0-8', name: 'New', token: 't' }); });
      await QX.getStatus();
      out.push(ids(await QX.getSettings()), heard);
      await QX_route('about'); // the account's computers and their bridge methods
      await QX.getSettings();
      await QX.devicesConnect({ device_id: 'd1', name: 'Lap', os: 'macos', lan_ip: '10.0.0.9' });
      out.push(ids(await QX.getSettings()), heard);
      return out;
    });
    assert.deepEqual(r, [true, 'pc,peer-10-0-0-8', 1, 'pc,peer-10-0-0-8,acct-d1', 2]);
    await page.close();
  });

  test('arguments and reply conversions', async () => {
    const page = await open(env, 'shell.html', {
      native: (fake) => {
        fake.state.codeRequest = { id: null };
        fake.state.frame = { w: 2, h: 1, seq: 7, b64: 'AQIDBAUGBwg=' };
      },
    });
    const r = await page.evaluate(async () => {
      await QX_route('about');
      const out = {};
      out.code = await QX.getCodePairRequest();
      await QX.readLogs();
      await QX.readLogs(20);
      const f = await QX.screenFrame();
      out.frame = { w: f.w, h: f.h, seq: f.seq, data: Array.from(f.data), clamped: f.data instanceof Uint8ClampedArray };
      window.__fake.state.frame = null;
      out.noFrame = await QX.screenFrame();
      out.pair = await QX.getPairRequest();
      out.version = await QX.getVersion();
      out.answered = await QX.answerPairRequest(7, 1);
      await QX.devicesConnect({ device_id: 'd1', name: 'Lap', os: 'macos', lan_ip: '10.0.0.9', online: true });
      await QX.saveSettings({ a: 1 });
      return out;
    });
    assert.equal(r.code, null);
    assert.deepEqual(r.frame, { w: 2, h: 1, seq: 7, data: [1, 2, 3, 4, 5, 6, 7, 8], clamped: true });
    assert.equal(r.noFrame, null);
    assert.equal(r.pair, null);
    assert.equal(r.version, '0.2.15');
    assert.deepEqual((await calls(page, 'read_logs')).map((c) => c.args.limit), [500, 20]);
    assert.equal(r.answered, false);
    assert.deepEqual((await calls(page, 'answer_pair_request'))[0].args, { number: 7, accept: true });
    assert.deepEqual((await calls(page, 'devices_connect'))[0].args,
      { deviceId: 'd1', name: 'Lap', os: 'macos', lanIp: '10.0.0.9' });
    assert.deepEqual((await calls(page, 'save_settings')).pop().args, { settings: '{"a":1}' });
    await page.close();
  });

  // What each method gives when its command fails: a fixed value, nothing, or the failure text.
  const failures = [
    ['getSettings', [], 'get_settings', 'value:defaults'],
    ['saveSettings', [{}], 'save_settings', 'reject:boom'],
    ['getStatus', [], 'get_status', 'value:{"phase":"error","detail":"后端无响应"}'],
    ['startEngine', [], 'start_engine', 'value:undefined'],
    ['discover', [], 'discover_peers', 'value:[]'],
    ['requestPairing', ['x', '10.0.0.7'], 'start_pairing_request', 'reject:boom'],
    ['requestPairingIp', ['1.2.3.4'], 'start_pairing_request_ip', 'reject:boom'],
    ['getPairRequest', [], 'get_pair_request', 'value:null'],
    ['answerPairRequest', [3, true], 'answer_pair_request', 'reject:boom'],
    ['answerCodePairRequest', ['a1', false], 'answer_code_pair_request', 'reject:boom'],
    ['myPairCode', [], 'get_my_pair_code', 'value:{"code":null}'],
    ['codePairing', ['1'], 'start_code_pairing', 'reject:boom'],
    ['getCodePairRequest', [], 'get_code_pair_request', 'value:null'],
    ['checkUpdate', [], 'check_update', 'reject:boom'],
    ['exportLogs', [], 'export_logs', 'reject:boom'],
    ['readLogs', [], 'read_logs', 'reject:boom'],
    ['screenSet', [true], 'screen_set_viewing', 'value:undefined'],
    ['screenFrame', [], 'screen_frame', 'reject:boom'],
    ['installUpdate', [], 'install_update', 'reject:boom'],
    ['localIp', [], 'get_local_ip', 'value:""'],
    ['getPermissions', [], 'get_permissions', 'value:{"platform":"other","listen":true,"post":true,"screen":true}'],
    ['requestPermissions', [], 'request_permissions', 'value:{"platform":"other","listen":true,"post":true,"screen":true}'],
    ['openPermSettings', ['accessibility'], 'open_permission_settings', 'value:undefined'],
    ['getInstallState', [], 'app_install_state', 'value:{"platform":"other","bundle_path":"","translocated":false,"in_applications":true}'],
    ['authStatus', [], 'auth_status', 'reject:boom'],
    ['authLogin', ['a@b.c', '12345678'], 'auth_login', 'reject:boom'],
    ['devicesList', [], 'devices_list', 'reject:boom'],
    ['devicesUnbind', ['d'], 'devices_unbind', 'reject:boom'],
  ];

  test('failed commands are swallowed, replaced or passed on as the bridge promises', async () => {
    const page = await open(env, 'shell.html', {
      native: (fake, names) => {
        names.forEach((n) => fake.reply(n, () => { throw 'boom'; }));
      },
      arg: failures.map((f) => f[2]),
    });
    const got = await page.evaluate(async (list) => {
      await QX_route('about');
      const out = [];
      for (const [method, args] of list) {
        if (method === 'getSettings') {
          const doc = await QX.getSettings();
          out.push('value:' + (doc.machines && doc.machines[0].name === '本机' ? 'defaults' : 'other'));
          continue;
        }
        out.push(await QX[method](...args).then(
          (v) => 'value:' + (v === undefined ? 'undefined' : JSON.stringify(v)),
          (e) => 'reject:' + (e && e.message ? e.message : e)));
      }
      return out;
    }, failures);
    failures.forEach((f, i) => assert.equal(got[i], f[3], f[0]));
    await page.close();
  });

  test('the second access point of the shell counts as native', async () => {
    const page = await open(env, 'shell.html', {
      init: () => {
        window.__QX_SHELL_INTERNALS__ = { invoke: (cmd) => Promise.resolve(cmd === 'get_local_ip' ? '{"ip":"10.9.9.9"}' : null) };
      },
    });
    assert.deepEqual(await page.evaluate(async () => [QX.isNative(), await QX.localIp()]), [true, '10.9.9.9']);
    await page.close();
  });
});
