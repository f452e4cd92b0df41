'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

async function about(env, world, setup) {
  const page = await open(env, 'shell.html', {
    native: (fake, w) => {
      Object.keys(w.world || {}).forEach((k) => { fake.state[k] = w.world[k]; });
      if (w.setup) new Function('fake', w.setup)(fake);
    },
    arg: { world: world || {}, setup: setup || '' },
  });
  await page.waitForSelector('.page-view[data-view="devices"]');
  await page.click('#sidebar .nav-link[data-page="about"]');
  await page.waitForFunction(() => typeof window.confirmDialog === 'function');
  await tick(page);
  return page;
}

// Account replies written by the native side's own builders (the ctest run names the tool).
const SAMPLES = process.env.QX_REPLY_SAMPLES
  ? JSON.parse(require('node:child_process').execFileSync(process.env.QX_REPLY_SAMPLES, { encoding: 'utf8' }))
  : null;

const DEV = (id, extra) => Object.assign({ device_id: id, name: 'PC-' + id, os: 'windows', app_version: '0.2.15', lan_ip: '10.0.0.' + id.length, last_seen: Date.parse('2024-05-01T09:30:00Z'), online: true, is_self: false }, extra || {});

test.describe('about page: account', () => {
  const env = suite(test);

  test('the sign-in dialog checks what was typed before asking the native side', async () => {
    const page = await about(env);
    assert.equal(await page.textContent('#authDesc'), '未登录（不登录也能正常使用全部功能）');
    assert.equal(await page.textContent('#myDevicesBody'), '未登录。登录后这台电脑会自动登记到你的账户，这里会列出账户下的全部电脑。');
    await page.click('#authBtn');
    await tick(page, 30);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'authEmail');
    await page.click('#authModeRegister');
    assert.equal(await page.textContent('#authSubmit'), '注册并登录');
    const cases = [
      ['a@b', '12345678', '12345678', '邮箱格式不对，检查一下再试'],
      ['a b@c.de', '12345678', '12345678', '邮箱格式不对，检查一下再试'],
      ['me@x.io', '1234567', '1234567', '密码至少要 8 位'],
      ['me@x.io', '12345678', '12345679', '两次输入的密码不一致'],
    ];
    for (const [mail, pass, again, want] of cases) {
      await page.fill('#authEmail', mail);
      await page.fill('#authPassword', pass);
      await page.fill('#authConfirm', again);
      await page.click('#authSubmit');
      assert.equal(await page.textContent('#authError'), want, mail + ' ' + pass);
    }
    assert.equal((await calls(page, 'auth_register')).length, 0);
    await page.fill('#authEmail', '  Me@X.io ');
    await page.fill('#authConfirm', '12345678');
    await page.press('#authConfirm', 'Enter');
    await tick(page);
    assert.deepEqual((await calls(page, 'auth_register')).map((c) => c.args), [{ email: 'Me@X.io', password: '12345678' }]);
    assert.equal(await page.isVisible('#authOverlay'), false);
    assert.equal(await page.textContent('#qxToast'), '注册成功，已登录');
    assert.equal(await page.textContent('#authDesc'), '已登录：Me@X.io');
    assert.equal(await page.textContent('#authBtn'), '退出登录');
    await page.click('#authBtn');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '已退出登录');
    assert.equal(await page.textContent('#authBtn'), '登录 / 注册');
    await page.close();
  });

  test('a failed sign-in shows the failure text, or a fixed text when there is none', async () => {
    const page = await about(env, {}, `
      let n = 0;
      fake.reply('auth_login', () => { n += 1; if (n === 1) throw '邮箱或密码不正确'; throw { code: 7 }; });`);
    await page.click('#authBtn');
    await page.fill('#authEmail', 'me@x.io');
    await page.fill('#authPassword', 'secret-123');
    await page.click('#authSubmit');
    await tick(page);
    assert.equal(await page.textContent('#authError'), '邮箱或密码不正确');
    assert.equal(await page.textContent('#authSubmit'), '登录');
    await page.click('#authSubmit');
    await tick(page);
    assert.equal(await page.textContent('#authError'), '操作没成功，请稍后再试');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#authOverlay'), false);
    await page.close();
  });

  test("sign-in and the account's computers with the native side's own replies", { skip: !SAMPLES && 'QX_REPLY_SAMPLES is not set' }, async () => {
    const page = await about(env, {}, `
      var s = ${JSON.stringify(SAMPLES)};
      var signedIn = false;
      fake.reply('auth_status', function () { return signedIn ? s.signed_in : s.signed_out; });
      fake.reply('auth_login', function () { signedIn = true; return s.signed_in; });
      fake.reply('devices_list', function () { return s.devices; });`);
    assert.equal(await page.textContent('#authDesc'), '未登录（不登录也能正常使用全部功能）');
    await page.click('#authBtn');
    await page.fill('#authEmail', 'me@x.io');
    await page.fill('#authPassword', '12345678');
    await page.click('#authSubmit');
    await tick(page);
    assert.equal(await page.textContent('#authDesc'), '已登录：me@x.io');
    await page.evaluate(() => QX_refreshMyDevices(true));
    await tick(page);
    const texts = await page.$$eval('#myDevicesBody .dev-row', (rs) => rs.map((r) => r.textContent));
    assert.equal(texts.length, 3);
    assert.equal(texts[0], '在线书房本机Windows · 版本 0.2.15 · 10.0.0.4');
    // last_seen in seconds (as the service keeps it) and in milliseconds show the same moment.
    assert.match(texts[1], /^离线 · 最后活跃 2024\/5\/1 \d\d:30:00客厅macOS · 版本 0\.2\.15 · 10\.0\.0\.5解绑$/);
    assert.match(texts[2], /^离线 · 最后活跃 2024\/5\/1 \d\d:30:00laptopLinux · 版本 0\.2\.14 · 无局域网地址解绑$/);
    await page.close();
  });

  test("the account's computers: connect, unbind and failures", async () => {
    const devices = { devices: [DEV('self', { is_self: true, name: '' }), DEV('b1'), DEV('b22', { online: false, lan_ip: '', app_version: '' })], self_device_id: 'self' };
    const page = await about(env, { account: { logged_in: true, email: 'me@x.io' }, devices });
    const texts = await page.$$eval('#myDevicesBody .dev-row', (rs) => rs.map((r) => r.textContent));
    assert.equal(texts[0], '在线未命名电脑本机Windows · 版本 0.2.15 · 10.0.0.4');
    assert.equal(texts[1], '在线PC-b1Windows · 版本 0.2.15 · 10.0.0.2连接解绑');
    assert.match(texts[2], /^离线 · 最后活跃 2024\/5\/1 \d\d:30:00PC-b22Windows · 版本 — · 无局域网地址解绑$/);

    await page.evaluate(() => window.__fake.reply('devices_connect', () => '{"status":"already"}'));
    await page.click('.dev-row[data-device="b1"] .btn.primary');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '已经和这台电脑配对过了，可以直接用');
    assert.deepEqual((await calls(page, 'devices_connect'))[0].args, { deviceId: 'b1', name: 'PC-b1', os: 'windows', lanIp: '10.0.0.2' });

    await page.click('.dev-row[data-device="b22"] .btn.danger');
    assert.equal(await page.textContent('#confirmText'), '解绑后，「PC-b22」会从你的账户设备里移除；它下次登录这个账户时可以重新登记。');
    await page.click('#confirmCancel');
    assert.equal((await calls(page, 'devices_unbind')).length, 0);
    await page.click('.dev-row[data-device="b22"] .btn.danger');
    await page.click('#confirmOk');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '已解绑');
    assert.equal(await page.$('.dev-row[data-device="b22"]'), null);

    await page.evaluate(() => window.__fake.reply('devices_list', () => { throw '账户服务暂时不可用'; }));
    await page.evaluate(() => QX_refreshMyDevices(true));
    await tick(page);
    assert.equal(await page.textContent('#myDevicesBody'), '账户服务暂时不可用重试');
    await page.evaluate(() => window.__fake.reply('devices_list', () => '{"devices":[],"self_device_id":"s"}'));
    await page.click('#myDevicesBody .btn');
    await tick(page);
    assert.equal(await page.textContent('#myDevicesBody'), '账户下还没有电脑登记进来。在任意一台电脑上打开 Quorvex 并登录这个账户，它就会出现在这里。');
    await page.close();
  });
});

test.describe('update flow', () => {
  const env = suite(test);
  const AVAILABLE = { state: 'available', current: '0.2.15', latest: '0.3.0', notes: '更快', released_at: '2024-06-01', url: 'https://x/q.exe', filename: 'q.exe', sha256: 'a', size: 5 };

  test('a found update shows in the sidebar, the devices banner and the about card', async () => {
    const page = await about(env, { update: AVAILABLE });
    await page.click('#updCheck');
    await tick(page);
    assert.equal(await page.textContent('#updState'), '发现新版本 0.3.0（发布于 2024-06-01）');
    assert.equal(await page.textContent('#updNotes'), '更新说明：更快');
    assert.equal(await page.isVisible('#updInstall'), true);
    assert.equal(await page.textContent('#sidebar .nav-link[data-page="about"] .badge'), '1');
    await page.click('#sidebar .nav-link[data-page="devices"]');
    assert.equal(await page.textContent('#updBannerText'), '发现新版本 0.3.0（当前 0.2.15），去关于页更新');
    await page.click('#updBannerBtn');
    assert.equal(await page.getAttribute('body', 'data-page'), 'about');

    await page.click('#updInstall');
    assert.equal(await page.textContent('#updState'), '正在准备下载…');
    assert.equal(await page.isDisabled('#updInstall'), true);
    assert.equal(await page.isDisabled('#updCheck'), true);
    await page.evaluate(() => window.__fake.emit('update-progress', JSON.stringify({ downloaded: 3 * 1048576, total: 10 * 1048576 })));
    assert.equal(await page.textContent('#updProgress'), '已下载 30%（3.0 / 10.0 MB）');
    await page.evaluate(() => window.__fake.emit('update-progress', JSON.stringify({ downloaded: 5, total: 0 })));
    assert.equal(await page.textContent('#updProgress'), '已下载 30%（3.0 / 10.0 MB）');
    // leaving and coming back keeps the installation's view
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.click('#sidebar .nav-link[data-page="about"]');
    assert.equal(await page.isDisabled('#updInstall'), true);
    await page.evaluate(() => window.__fake.emit('update-state', JSON.stringify({ phase: 'error', message: '校验失败' })));
    assert.equal(await page.textContent('#updState'), '更新没装上：校验失败');
    assert.equal(await page.textContent('#updInstall'), '重试安装');
    assert.equal(await page.textContent('#updNotes'), '当前版本没有被改动，可以照常用；处理好上面的原因后，再点一次「下载并安装」。');
    assert.equal((await calls(page, 'install_update')).length, 1);
    await page.close();
  });

  test('a failed check shows the fixed error, and the page checks once per session when allowed', async () => {
    const page = await open(env, 'shell.html', {
      native: (fake) => {
        fake.state.settings.general.auto_update = true;
        fake.reply('check_update', () => { throw '更新清单无法解析：x'; });
      },
    });
    await page.waitForSelector('.page-view[data-view="devices"]');
    await tick(page);
    assert.equal((await calls(page, 'check_update')).length, 1);
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForFunction(() => typeof window.confirmDialog === 'function');
    assert.equal(await page.textContent('#updState'), '检查失败：连不上更新服务器，请检查网络后重试');
    assert.equal(await page.isVisible('#updInstall'), false);
    await page.reload();
    await page.waitForSelector('.page-view[data-view="devices"]');
    await tick(page);
    assert.equal((await calls(page, 'check_update')).length, 0, 'the session already has a result');
    await page.evaluate((r) => window.__fake.emit('update-available', JSON.stringify(r)), AVAILABLE);
    assert.equal(await page.textContent('#updBannerText'), '发现新版本 0.3.0（当前 0.2.15），去关于页更新');
    await page.close();
  });
});
