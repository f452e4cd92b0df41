'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

const CONNECTED = { phase: 'connected', peer_id: 'm2', peer_name: 'Lap', detail: '', events: 0, controller: null };
const NO_SESSION = '还没有画面。先在「设备」页连上另一台电脑，再回来点「开始看」。';

async function viewer(env, status) {
  const page = await open(env, 'shell.html', {
    native: (fake, s) => { fake.state.status = s; },
    arg: status || CONNECTED,
  });
  await page.waitForSelector('.page-view[data-view="devices"]');
  await page.click('#sidebar .nav-link[data-page="screen"]');
  await page.waitForFunction(() => typeof window.QX_refreshScreen === 'function');
  return page;
}

const inputs = async (page) => (await calls(page, 'screen_input')).map((c) => c.args.spec);
// The input sent but for pointer moves.
const presses = async (page) => (await inputs(page)).filter((s) => s[0] !== 'm');

// The first frame of a session, of a 400 by 200 screen.
const firstFrame = (page) => page.evaluate(() => {
  window.__fake.state.frame = { w: 400, h: 200, seq: 1, b64: btoa('\0'.repeat(400 * 200 * 4)) };
});

// Starts viewing and lets the first frame arrive (input goes out only over a live picture);
// gives the canvas's box.
async function watch(page) {
  await firstFrame(page);
  await page.click('#scrStart');
  await tick(page, 100);
  return page.$eval('#scrCanvas', (e) => e.getBoundingClientRect().toJSON());
}

test.describe('screen viewer', () => {
  const env = suite(test);

  test('polls frames while viewing and paints only new ones', async () => {
    const page = await viewer(env);
    await page.click('#scrStart');
    await tick(page);
    assert.deepEqual((await calls(page, 'screen_set_viewing')).map((c) => c.args), [{ on: true }]);
    assert.equal(await page.textContent('#scrStart'), '停止看');
    assert.equal(await page.textContent('#scrMeta'), '已开始看，正在等对方第一帧画面…（对方需运行 0.2.6 及以上版本）');
    // a 2 by 1 frame: one red and one green pixel
    await page.evaluate(() => { window.__fake.state.frame = { w: 2, h: 1, seq: 7, b64: btoa(String.fromCharCode(255, 0, 0, 255, 0, 255, 0, 255)) }; });
    await tick(page, 250);
    const pixels = () => page.evaluate(() => Array.from(document.getElementById('scrCanvas').getContext('2d').getImageData(0, 0, 2, 1).data));
    assert.deepEqual(await pixels(), [255, 0, 0, 255, 0, 255, 0, 255]);
    assert.equal(await page.textContent('#scrMeta'), '正在接收对方画面 · 2×1 · 第 7 帧');
    assert.equal(await page.isVisible('#scrEmpty'), false);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('scrCanvas').width, document.getElementById('scrCanvas').height]), [2, 1]);
    await page.evaluate(() => document.getElementById('scrCanvas').getContext('2d').clearRect(0, 0, 2, 1));
    await tick(page, 250);
    assert.deepEqual(await pixels(), [0, 0, 0, 0, 0, 0, 0, 0], 'the same sequence number is not painted again');
    // leaving the page keeps viewing
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.click('#sidebar .nav-link[data-page="screen"]');
    assert.equal(await page.textContent('#scrStart'), '停止看');
    const polls = (await calls(page, 'screen_frame')).length;
    await tick(page, 1000);
    assert.equal((await calls(page, 'screen_frame')).length, polls + 4);
    await page.click('#scrStart');
    assert.equal(await page.textContent('#scrMeta'), '已停止');
    await tick(page, 1000);
    assert.equal((await calls(page, 'screen_frame')).length, polls + 4);
    assert.deepEqual((await calls(page, 'screen_set_viewing')).map((c) => c.args.on), [true, false]);
    await page.close();
  });

  test('asks for a frame only once the one before is answered', async () => {
    const page = await viewer(env);
    // The native side holds its answers back, as a busy program does.
    await page.evaluate(() => {
      window.__answers = [];
      window.__fake.reply('screen_frame', () => new Promise((answer) => window.__answers.push(answer)));
    });
    await page.click('#scrStart');
    await tick(page, 1000);
    assert.equal((await calls(page, 'screen_frame')).length, 1);
    await page.evaluate(() => window.__answers.shift()('null'));
    await tick(page, 250);
    assert.equal((await calls(page, 'screen_frame')).length, 2);
    await page.close();
  });

  test('a refused full screen is written to the interface log', async () => {
    const page = await viewer(env);
    // As the web view refuses a press that no longer counts as the user's.
    await page.evaluate(() => {
      document.getElementById('scrStage').requestFullscreen = () =>
        Promise.reject(new TypeError('Cannot request fullscreen without transient activation.'));
    });
    await page.click('#scrFull');
    await tick(page);
    const errors = await page.evaluate(() => window.QX_uiLogs().filter((e) => e.level === 'error').map((e) => e.text));
    assert.deepEqual(errors, ['全屏没有打开：Cannot request fullscreen without transient activation.']);
    await page.close();
  });

  test('pointer, wheel and keys on the canvas become viewer input', async () => {
    const page = await viewer(env);
    const idle = await page.$eval('#scrCanvas', (e) => e.getBoundingClientRect().toJSON());
    await page.mouse.move(idle.x + idle.width / 2, idle.y + idle.height / 4);
    assert.deepEqual(await inputs(page), [], 'nothing is sent before viewing');
    const c = await watch(page);
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 4);
    await page.mouse.move(c.x + c.width / 4, c.y + c.height / 4); // within 30 ms: dropped
    await tick(page, 30);
    await page.mouse.move(c.x + c.width * 3 / 4, c.y + c.height * 3 / 4);
    const prevented = page.evaluate(() => new Promise((resolve) => {
      document.getElementById('scrCanvas').addEventListener('contextmenu', (e) => resolve(e.defaultPrevented), { once: true });
    }));
    await page.mouse.move(c.x + c.width / 2, c.y + c.height / 2);
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    assert.equal(await prevented, true);
    await page.mouse.wheel(0, 100);
    await page.keyboard.down('Control');
    await page.keyboard.press('c');
    await page.keyboard.up('Control');
    await page.keyboard.press('F5');
    await page.keyboard.press('IntlRo').catch(() => {});
    // Mouse positions are whole pixels: fractions are compared to two places.
    const sent = (await inputs(page)).map((s) => (s[0] === 'm' ? s.replace(/(\d\.\d{4})/g, (f) => Number(f).toFixed(2)) : s));
    assert.match((await inputs(page))[0], /^m,\d\.\d{4},\d\.\d{4}$/);
    assert.deepEqual(sent, [
      'm,0.50,0.25',
      'm,0.75,0.75',
      'm,0.50,0.50', 'b,1,1', 'b,1,0',
      'w,0.000,-1.000',
      'k,162,1,2', 'k,67,1,2', 'k,67,0,2', 'k,162,0,0',
      'k,116,1,0', 'k,116,0,0',
    ]);
    assert.deepEqual(await page.evaluate(() => ['KeyZ', 'Digit0', 'F12', 'Numpad9', 'NumpadEnter', 'Backquote', 'F13', 'Fn']
      .map((k) => QX_virtualKey(k))), [90, 48, 0x7B, 0x69, 0x0D, 0xC0, null, null]);
    await page.close();
  });
});

test.describe('screen viewer without a session or focus', () => {
  const env = suite(test);

  test('"开始看" with no connection says what to do instead of waiting', async () => {
    const page = await viewer(env, { phase: 'listening', peer_id: null, controller: null });
    await page.click('#scrStart');
    await tick(page, 300);
    assert.equal(await page.textContent('#scrMeta'), NO_SESSION);
    assert.equal(await page.textContent('#scrStart'), '开始看');
    assert.deepEqual(await calls(page, 'screen_set_viewing'), []);
    // Being controlled is no session that can carry the request either.
    await page.evaluate((s) => { window.__fake.state.status = s; }, { phase: 'connected', peer_id: 'x', controller: 'Boss' });
    await page.click('#scrStart');
    await tick(page, 300);
    assert.deepEqual(await calls(page, 'screen_set_viewing'), []);

    // A session that ends while viewing: the wait for a first frame says so too.
    await page.evaluate((s) => { window.__fake.state.status = s; }, CONNECTED);
    await page.click('#scrStart');
    await tick(page, 300);
    assert.equal(await page.textContent('#scrMeta'), '已开始看，正在等对方第一帧画面…（对方需运行 0.2.6 及以上版本）');
    await page.evaluate(() => { window.__fake.state.status = { phase: 'connecting', peer_id: null }; });
    await tick(page, 300);
    assert.equal(await page.textContent('#scrMeta'), NO_SESSION);
    await page.close();
  });

  test('input still held is released when focus goes or the viewer stops', async () => {
    const page = await viewer(env);
    const c = await watch(page);

    // A button let go of outside the canvas is still released.
    await page.mouse.move(c.x + 10, c.y + 10);
    await page.mouse.down();
    await page.mouse.move(c.x + c.width + 50, c.y - 20);
    await page.mouse.up();
    assert.deepEqual(await presses(page), ['b,0,1', 'b,0,0']);

    // The window losing the focus lets go of keys and buttons held through the canvas.
    await page.mouse.move(c.x + 10, c.y + 10);
    await page.mouse.down({ button: 'right' });
    await page.keyboard.down('Control');
    await page.keyboard.down('a');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const sent = (await presses(page)).slice(2);
    assert.deepEqual(sent.slice(0, 3), ['b,1,1', 'k,162,1,2', 'k,65,1,2']);
    assert.deepEqual(sent.slice(3).sort(), ['b,1,0', 'k,162,0,0', 'k,65,0,0']);
    await page.keyboard.up('a');
    await page.keyboard.up('Control');
    await page.mouse.up({ button: 'right' });
    const settled = (await presses(page)).length;

    // Stopping the viewer releases what is held before viewing ends.
    await page.mouse.down();
    await page.evaluate(() => document.getElementById('scrStart').click());
    await page.mouse.up();
    const tail = (await presses(page)).slice(settled);
    assert.deepEqual(tail, ['b,0,1', 'b,0,0']);
    assert.deepEqual((await calls(page, 'screen_set_viewing')).map((x) => x.args.on), [true, false]);
    const order = (await page.evaluate(() => window.__fake.calls.map((x) => x.cmd)))
      .filter((cmd) => cmd === 'screen_input' || cmd === 'screen_set_viewing');
    assert.equal(order[order.length - 1], 'screen_set_viewing', 'the release goes before viewing stops');
    await page.close();
  });

  test('a picture whose frames stopped takes no input until a new session\'s frame', async () => {
    const page = await viewer(env);
    const c = await watch(page);
    await page.mouse.move(c.x + 10, c.y + 10);
    await page.mouse.down();
    assert.deepEqual(await presses(page), ['b,0,1']);

    // The session ends with the button still down: its frame goes, the last picture stays.
    await page.evaluate(() => {
      window.__fake.state.frame = null;
      window.__fake.state.status = { phase: 'connecting', peer_id: null };
    });
    await tick(page, 250);
    assert.equal(await page.textContent('#scrMeta'), NO_SESSION);
    const sent = (await inputs(page)).length;
    await page.mouse.up();
    await tick(page, 30);
    await page.mouse.click(c.x + 20, c.y + 20);
    await page.keyboard.press('a');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal((await inputs(page)).length, sent, 'nothing is sent over a frozen picture');

    // A later session's first frame counts, though its number is that of the last one shown.
    await page.evaluate((s) => { window.__fake.state.status = s; }, CONNECTED);
    await firstFrame(page);
    await tick(page, 250);
    await page.mouse.click(c.x + 20, c.y + 20);
    assert.deepEqual(await presses(page), ['b,0,1', 'b,0,1', 'b,0,0']);
    await page.close();
  });
});

test.describe('floating window page', () => {
  const env = suite(test);

  async function floatPage(world) {
    const page = await open(env, 'float.html', {
      native: (fake, w) => {
        fake.state.settings.machines.push(
          { id: 'm2', name: 'Lap', os: 'macos', role: 'controlled', resolution: [1440, 900], x: 192, y: 0, token: 't', on_canvas: true },
          { id: 'm3', name: 'Far', os: 'linux', role: 'controlled', resolution: [1920, 1080], x: -192, y: 0, on_canvas: false });
        fake.state.settings.hotkeys.push({ id: 'goto-pc', keys: 'Ctrl+Alt+1' });
        Object.keys(w).forEach((k) => { fake.state[k] = w[k]; });
      },
      arg: world || {},
    });
    await page.setViewportSize({ width: 336, height: 248 });
    await tick(page);
    return page;
  }

  const blocks = (page) => page.$$eval('.fblock', (bs) => bs.map((b) => b.getAttribute('data-id') + ':' + b.className + ':' +
    Array.from(b.children).map((c) => c.textContent).join('|')));

  test('shows every machine with its part in the connection', async () => {
    const page = await floatPage({ status: { phase: 'connected', peer_id: 'm2', peer_name: 'Lap', detail: '', events: 0 } });
    assert.deepEqual(await blocks(page), [
      'pc:fblock self:Desk|Windows · 本机',
      'm2:fblock controlled:Lap|macOS · 控制中|按 Ctrl+Alt+1 切回本机',
      'm3:fblock:Far|Linux · 未连接',
    ]);
    assert.equal(await page.textContent('#floatFoot'), '正在控制 Lap · 按 Ctrl+Alt+1 切回本机');
    const sizes = await page.$$eval('.fblock', (bs) => bs.map((b) => [parseFloat(b.style.width) >= 56, parseFloat(b.style.height) >= 40]));
    assert.deepEqual(sizes, [[true, true], [true, true], [true, true]]);

    await page.evaluate(() => {
      window.__fake.state.settings.machines.push({ id: 'm4', name: 'New', os: 'windows', role: 'controlled', resolution: [1920, 1080], x: 400, y: 0 });
      window.__fake.state.status = { phase: 'connected', controller: 'Boss', peer_id: 'x', peer_name: 'Boss' };
    });
    await tick(page, 1500);
    const now = await blocks(page);
    assert.equal(now.length, 4);
    assert.equal(now[0], 'pc:fblock self controlled:Desk|Windows · 被控中');
    assert.equal(await page.textContent('#floatFoot'), '正在被 Boss 控制 · 对方断开后自动恢复');
    await page.evaluate(() => { document.querySelector('.fblock').__mark = true; });
    await tick(page, 1500);
    assert.equal(await page.evaluate(() => document.querySelector('.fblock').__mark), true, 'nothing changed: not drawn again');
    await page.close();
  });

  test('a click on a machine brings the main window back and points at it', async () => {
    const page = await floatPage();
    assert.equal(await page.textContent('#floatFoot'), '当前没有正在控制的电脑');
    await page.click('.fblock[data-id="m3"]');
    await tick(page);
    assert.deepEqual((await calls(page, 'show_main_window')).map((c) => c.args), [{ id: 'm3' }]);
    assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), [], 'no shell window service is used');
    await page.close();
  });
});
