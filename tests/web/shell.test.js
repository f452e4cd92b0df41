'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, tick } = require('./harness');

const navLabels = (page) => page.$$eval('#sidebar .nav-label', (els) => els.map((e) => e.textContent));
const view = (page) => page.evaluate(() => ({
  page: document.body.getAttribute('data-page'),
  shown: Array.from(document.querySelectorAll('#viewHost > .page-view')).map((v) => v.getAttribute('data-view')),
  active: Array.from(document.querySelectorAll('#sidebar .nav-link.active')).map((a) => a.getAttribute('data-page')),
}));

// Holds a file of the pages back until the returned function is called.
async function holdFile(page, pattern) {
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(pattern, async (route) => { await held; await route.continue().catch(() => {}); });
  return release;
}

test.describe('page shell and router', () => {
  const env = suite(test);

  test('sidebar and page heads follow the stored language', async () => {
    const page = await open(env, 'shell.html');
    await page.waitForSelector('.page-view[data-view="devices"]');
    assert.deepEqual(await navLabels(page), ['设备', '看屏幕', '设置', '日志', '关于']);
    assert.equal(await page.textContent('#sideStatus'), '演示模式');
    await page.evaluate(async () => {
      const doc = await QX.getSettings();
      doc.appearance.language = 'en';
      await QX.saveSettings(doc);
      localStorage.setItem('qx-lang', 'en');
    });
    await page.reload();
    await page.waitForSelector('.page-view[data-view="devices"]');
    assert.deepEqual(await navLabels(page), ['Devices', 'Screen', 'Settings', 'Logs', 'About']);
    assert.equal(await page.textContent('#sideAccount'), 'Sign in');
    assert.equal(await page.textContent('.page-view .page-title'), 'Devices');
    assert.equal(await page.textContent('.page-view .page-sub'), 'One keyboard and mouse, across computers');
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForSelector('.page-view[data-view="about"]');
    assert.equal(await page.textContent('.page-view .page-title'), 'About');
    await page.close();
  });

  test('only the last of two quick page requests takes effect, and page scripts run once', async () => {
    const page = await open(env, 'shell.html');
    await page.waitForSelector('.page-view[data-view="devices"]');
    const release = await holdFile(page, '**/logs.html');
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForSelector('.page-view[data-view="about"]');
    release();
    await page.waitForTimeout(200);
    assert.deepEqual(await view(page), { page: 'about', shown: ['about'], active: ['about'] });
    await page.unroute('**/logs.html');
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.waitForSelector('.page-view[data-view="logs"]');
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.click('#sidebar .nav-link[data-page="logs"]');
    assert.deepEqual(await view(page), { page: 'logs', shown: ['logs'], active: ['logs'] });
    assert.equal(await page.evaluate(() => document.querySelectorAll('script[src="about.js"]').length), 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a click back to the page still shown while another one loads keeps that page', async () => {
    const page = await open(env, 'shell.html');
    await page.waitForSelector('.page-view[data-view="devices"]');
    const release = await holdFile(page, '**/logs.html');
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.click('#sidebar .nav-link[data-page="devices"]');
    release();
    await page.waitForTimeout(200);
    assert.deepEqual(await view(page), { page: 'devices', shown: ['devices'], active: ['devices'] });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a page whose scripts are still loading when another page is shown still works later', async () => {
    const page = await open(env, 'shell.html', { native: () => {} });
    const release = await holdFile(page, '**/pair.js');
    await page.waitForSelector('.page-view[data-view="devices"]');
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForSelector('.page-view[data-view="about"]');
    release();
    await page.waitForFunction(() => typeof window.QX_openPairModal === 'function');
    await page.click('#sidebar .nav-link[data-page="devices"]');
    await page.click('#pairMain');
    assert.equal(await page.isVisible('#pairOverlay'), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a page that cannot be fetched is opened as a whole document instead', async () => {
    const page = await open(env, 'shell.html', { clock: false });
    await page.waitForSelector('.page-view[data-view="devices"]');
    await page.route('**/screen.html', (route) => route.fulfill({ status: 500, body: 'no' }), { times: 1 });
    await Promise.all([page.waitForURL('**/screen.html'), page.click('#sidebar .nav-link[data-page="screen"]')]);
    await page.waitForSelector('#sidebar .nav-link.active');
    assert.equal(await page.getAttribute('#sidebar .nav-link.active', 'data-page'), 'screen');
    await page.close();
  });

  test('every page file also works opened alone', async () => {
    const pages = [
      ['devices.html', '设备', '#stEngine'], ['settings.html', '设置', '#hkGoto .hk-row'], ['screen.html', '看屏幕', '#scrCanvas'],
      ['logs.html', '日志', '#logList .log-row'], ['about.html', '关于', '#myDevicesBody .muted'], ['float.html', null, '.fblock'],
    ];
    for (const [file, title, ready] of pages) {
      const page = await open(env, file, { clock: false });
      await page.waitForSelector(ready);
      if (title) {
        assert.equal(await page.textContent('.page-title'), title, file);
        assert.equal(await page.getAttribute(`#sidebar .nav-link[href="${file}"]`, 'class'), 'nav-link active', file);
      }
      assert.deepEqual(page.errors, [], file);
      await page.close();
    }
  });

  test('theme, switches, select boxes and toast', async () => {
    const page = await open(env, 'shell.html');
    const r = await page.evaluate(() => {
      const out = {};
      applyTheme('深色');
      out.dark = document.documentElement.getAttribute('data-theme') + '|' + localStorage.getItem('qx-theme');
      applyTheme('浅色');
      out.light = document.documentElement.getAttribute('data-theme');
      const host = document.createElement('div');
      host.innerHTML = '<span class="sel-slot" data-id="sel-x" data-value="B" data-options="A|B|<i>C</i>" data-width="90"></span>' +
        '<button class="toggle" aria-checked="maybe"></button>';
      document.querySelector('.window').appendChild(host);
      QX_fillSelects(host);
      QX_fillSelects(host);
      out.selects = host.querySelectorAll('.select').length;
      out.markupAsText = host.querySelectorAll('i').length === 0;
      out.width = host.querySelector('.select-btn').style.minWidth;
      window.__changes = [];
      window.onSelectChange = (id, v) => window.__changes.push(id + '=' + v);
      return out;
    });
    assert.deepEqual(r, { dark: 'dark|深色', light: 'light', selects: 1, markupAsText: true, width: '90px' });
    await page.click('.toggle[aria-checked="maybe"]');
    assert.equal(await page.getAttribute('.window > div > .toggle', 'aria-checked'), 'true');
    await page.click('.window > div > .toggle');
    assert.equal(await page.getAttribute('.window > div > .toggle', 'aria-checked'), 'false');
    await page.click('#sel-x .select-btn');
    assert.equal(await page.isVisible('#sel-x .select-list'), true);
    await page.click('#sel-x .select-opt[data-value="<i>C</i>"]');
    assert.deepEqual(await page.evaluate(() => [window.__changes, document.querySelector('#sel-x .select-val').textContent,
      Array.from(document.querySelectorAll('#sel-x .tick')).map((t) => t.textContent)]),
    [['sel-x=<i>C</i>'], '<i>C</i>', ['', '', '✓']]);
    await page.click('#sel-x .select-btn');
    await page.click('.page-head');
    assert.equal(await page.isVisible('#sel-x .select-list'), false);

    await page.evaluate(() => { toast('one'); });
    await tick(page, 1000);
    await page.evaluate(() => { toast('<b>two</b>'); });
    await tick(page, 1000);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('qxToast').textContent,
      document.getElementById('qxToast').classList.contains('show')]), ['<b>two</b>', true]);
    await tick(page, 600);
    assert.equal(await page.evaluate(() => document.getElementById('qxToast').classList.contains('show')), false);
    await page.close();
  });

  test('title bar buttons call the window, or explain themselves in a browser', async () => {
    const native = await open(env, 'shell.html', { native: () => {} });
    await native.click('.tb-min');
    await native.click('.tb-close');
    await native.dispatchEvent('.titlebar-drag', 'mousedown', { button: 0 });
    await native.dispatchEvent('.tb-min', 'mousedown', { button: 0 });
    assert.deepEqual(await native.evaluate(() => window.__fake.windowOps),
      [['current', 'minimize'], ['current', 'close'], ['current', 'startDragging']]);
    await native.close();
    const demo = await open(env, 'shell.html');
    await demo.click('.tb-close');
    assert.equal(await demo.textContent('#qxToast'), '浏览器演示模式：窗口按钮在 Quorvex 应用里可用');
    await demo.close();
  });

  test('sidebar status and account follow the native side', async () => {
    const cases = [
      [{ phase: 'stopped' }, '引擎未启动', 'rgb(189, 189, 189)'],
      [{ phase: 'connected', peer_name: 'Lap', path: 'relay' }, '已连接 Lap · 中继', 'rgb(7, 193, 96)'],
      [{ phase: 'connected', peer_name: 'Lap', path: 'lan' }, '已连接 Lap', 'rgb(7, 193, 96)'],
      [{ phase: 'error', repair: true }, '配对已失效', 'rgb(229, 69, 69)'],
      [{ phase: 'offline' }, 'offline', 'rgb(189, 189, 189)'],
    ];
    const page = await open(env, 'shell.html', {
      native: (fake) => { fake.state.account = { logged_in: true, email: 'me@x.io' }; },
    });
    await tick(page);
    assert.equal(await page.textContent('#sideAccount'), 'me@x.io');
    for (const [status, text, color] of cases) {
      await page.evaluate((s) => { window.__fake.state.status = s; }, status);
      await tick(page, 2000);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('sideStatus').textContent,
        getComputedStyle(document.getElementById('sideDot')).backgroundColor]), [text, color], text);
    }
    await page.close();
  });

  test('interface log ring records errors, rejections and console errors', async () => {
    const page = await open(env, 'shell.html', { clock: false });
    await page.evaluate(() => {
      for (let i = 0; i < 310; i++) QX_logUi('info', 'x'.repeat(600));
    });
    const ring = await page.evaluate(() => JSON.parse(localStorage.getItem('qx-ui-logs')));
    assert.equal(ring.length, 300);
    assert.equal(ring[299].text.length, 500);
    await page.reload();
    const texts = await page.evaluate(() => QX_uiLogs().map((e) => e.level + ':' + e.text));
    assert.equal(texts.length, 300);
    assert.equal(texts[299], 'info:界面日志收集已启动');
    await page.close();

    const fresh = await open(env, 'shell.html', { clock: false });
    await fresh.evaluate(() => {
      Promise.reject(new Error('lost'));
      console.error('bad', 42);
    });
    await fresh.evaluate(() => { setTimeout(() => { throw new Error('boom'); }, 0); });
    await fresh.waitForTimeout(100);
    const got = await fresh.evaluate(() => QX_uiLogs().map((e) => e.category + '/' + e.level + ':' + e.text));
    assert.ok(got.includes('ui/error:未处理的 Promise 拒绝：lost'), got.join('\n'));
    assert.ok(got.includes('ui/error:bad 42'), got.join('\n'));
    assert.ok(got.some((t) => /^ui\/error:Uncaught Error: boom/.test(t)), got.join('\n'));
    await fresh.close();
  });
});
