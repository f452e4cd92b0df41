'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

const machine = (id, name, x, y, extra) => Object.assign({ id, name, os: 'windows', role: id === 'pc' ? 'controller' : 'controlled', resolution: [1000, 600], x, y, w: 100, h: 60, on_canvas: true }, extra || {});

async function canvas(env, machines, world) {
  const page = await open(env, 'shell.html', {
    native: (fake, w) => {
      fake.state.settings.machines = w.machines;
      Object.keys(w.world || {}).forEach((k) => { fake.state[k] = w.world[k]; });
    },
    arg: { machines, world },
  });
  await page.waitForFunction(() => typeof window.QX_openPairModal === 'function');
  await tick(page);
  return page;
}

// Zooms so that one canvas unit is `s` CSS pixels.
const setScale = (page, s) => page.evaluate((sc) => QX_zoomApi.set(sc / QX_zoomApi.get().R, 0, 0), s);
const box = (page, id) => page.$eval(`.block[data-id="${id}"]`, (b) => {
  const r = b.getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height, cls: b.className };
});
const saved = async (page) => (await page.evaluate(() => window.__fake.state.settings.machines))
  .map((m) => `${m.id}:${m.x},${m.y}` + (m.w ? `,${m.w}x${m.h}` : '') + (m.on_canvas === false ? ',off' : ''));

async function drag(page, from, dx, dy) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + dx / 2, from.y + dy / 2);
  await page.mouse.move(from.x + dx, from.y + dy);
}

test.describe('layout canvas: pure rules', () => {
  const env = suite(test);

  test('snapping, crossing description and pan limits', async () => {
    const page = await open(env, 'devices.html');
    await page.waitForFunction(() => typeof window.QX_crossNote === 'function');
    const r = await page.evaluate(() => {
      const a = { id: 'a', name: 'A', x: 0, y: 0, w: 100, h: 60 };
      const b = { id: 'b', name: 'B', x: 100, y: 30, w: 100, h: 60 };
      const c = { id: 'c', name: 'C', x: 0, y: 60, w: 100, h: 60 };
      return {
        snapRight: QX_snap([a, b], b, { x: 106, y: 30 }, 8),
        snapNone: QX_snap([a, b], b, { x: 130, y: 130 }, 8),
        // equally close candidates: the later one wins (centre to centre after left to right)
        snapTie: QX_snap([{ id: 'a', x: 0, y: 0, w: 100, h: 60 }, { id: 'd', x: 0, y: 0, w: 200, h: 10 }],
          { id: 'd', w: 200, h: 10 }, { x: -50, y: 100 }, 60),
        halfShared: QX_crossNote([a, b]),
        fullShared: QX_crossNote([a, c]),
        near: QX_crossNote([a, { id: 'e', name: 'E', x: 100.7, y: 0, w: 10, h: 10 }]),
        apart: QX_crossNote([a, { id: 'e', name: 'E', x: 100.8, y: 0, w: 10, h: 10 }]),
        corner: QX_crossNote([a, { id: 'f', name: 'F', x: 100, y: 59.6, w: 10, h: 10 }]),
        pan: [QX_clampPan({ x: 50, y: -50 }, 300, 100, 400, 250), QX_clampPan({ x: 500, y: -500 }, 800, 400, 400, 250)],
        base: QX_viewBase([{ x: 10, y: 5, w: 100, h: 50 }, { x: -20, y: 0, w: 10, h: 10 }], 624, 250),
      };
    });
    assert.deepEqual(r.snapRight, { x: 100, y: 30, guideX: 100, guideY: null });
    assert.deepEqual(r.snapNone, { x: 130, y: 130, guideX: null, guideY: null });
    assert.equal(r.snapTie.x, -50);
    assert.equal(r.snapTie.guideX, 50);
    assert.equal(r.halfShared, 'A 右边缘滑出 → 进入 B（仅重叠段可穿） · B 左边缘滑出 → 进入 A（仅重叠段可穿）');
    assert.equal(r.fullShared, 'A 下边缘滑出 → 进入 C · C 上边缘滑出 → 进入 A');
    assert.equal(r.near, 'A 右边缘滑出 → 进入 E（仅重叠段可穿） · E 左边缘滑出 → 进入 A');
    assert.equal(r.apart, '把屏幕块拖到与另一块边缘贴合后，这里会显示穿越方向');
    assert.equal(r.corner, '把屏幕块拖到与另一块边缘贴合后，这里会显示穿越方向');
    assert.deepEqual(r.pan, [{ x: 0, y: 0 }, { x: 200, y: -75 }]);
    assert.deepEqual(r.base, { ox: -20, oy: 0, spanW: 130, spanH: 55, R: 1.15 });
    await page.close();
  });
});

test.describe('layout canvas on the devices page', () => {
  const env = suite(test);

  test('a dragged block snaps to its neighbour, and the drop saves every place', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 200, 20)]);
    await setScale(page, 1);
    const b = await box(page, 'm2');
    await drag(page, { x: b.x + 50, y: b.y + 40 }, -95, -17);
    const guide = await page.evaluate(() => !document.getElementById('guideV').classList.contains('hidden'));
    const during = await box(page, 'm2');
    const a = await box(page, 'pc');
    await page.mouse.up();
    await tick(page);
    assert.equal(guide, true);
    assert.equal(Math.round(during.x - a.x), 100, 'left edge snapped onto the right edge');
    assert.deepEqual(await saved(page), ['pc:0,0,100x60', 'm2:100,0,100x60']);
    assert.equal(await page.textContent('#crossNote'), 'Desk 右边缘滑出 → 进入 Lap · Lap 左边缘滑出 → 进入 Desk');
    assert.equal((await calls(page, 'save_settings')).length, 1);
    await page.close();
  });

  test('a drop onto another block springs back with a red flash and saves nothing', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 200, 0)]);
    await setScale(page, 1);
    const b = await box(page, 'm2');
    await drag(page, { x: b.x + 50, y: b.y + 30 }, -150, 0);
    await page.mouse.up();
    const back = await box(page, 'm2');
    assert.equal(Math.round(back.x), Math.round(b.x));
    assert.match(back.cls, /reject/);
    await tick(page, 400);
    assert.doesNotMatch((await box(page, 'm2')).cls, /reject/);
    assert.equal((await calls(page, 'save_settings')).length, 0);
    await page.close();
  });

  test('resizing: half a unit of overlap is allowed, more is refused, and sizes stay in range', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 100, 0), machine('m3', 'Tab', 200, 0)]);
    await setScale(page, 2.5); // one CSS pixel is 0.4 unit
    const handle = async (id) => {
      const r = await page.$eval(`.block[data-id="${id}"] .block-resize`, (h) => h.getBoundingClientRect().toJSON());
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    };
    let h = await handle('m2');
    await drag(page, h, 1, 0);
    await page.mouse.up();
    await tick(page);
    assert.deepEqual((await saved(page))[1], 'm2:100,0,100.4x60');
    h = await handle('m2');
    await drag(page, h, 2, 0);
    await page.mouse.up();
    await tick(page);
    assert.deepEqual((await saved(page))[1], 'm2:100,0,100.4x60', '1.2 unit into the neighbour is refused');
    assert.match((await box(page, 'm2')).cls, /reject/);

    // Far beyond the window: the pointer events are sent to the captured block directly.
    await setScale(page, 1);
    await page.evaluate(() => {
      const block = document.querySelector('.block[data-id="m3"]');
      const handle = block.querySelector('.block-resize');
      const at = (x, y) => ({ clientX: x, clientY: y, button: 0, pointerId: 7, bubbles: true });
      handle.dispatchEvent(new PointerEvent('pointerdown', at(500, 300)));
      block.dispatchEvent(new PointerEvent('pointermove', at(3000, -500)));
      block.dispatchEvent(new PointerEvent('pointerup', at(3000, -500)));
    });
    await tick(page);
    assert.deepEqual((await saved(page))[2], 'm3:200,0,1600x50');
    await page.close();
  });

  test('a resized block keeps its new size on screen, and a neighbour meets its new edge', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 200, 0)]);
    await setScale(page, 1);
    const r = await page.$eval('.block[data-id="pc"] .block-resize', (h) => h.getBoundingClientRect().toJSON());
    await drag(page, { x: r.x + r.width / 2, y: r.y + r.height / 2 }, 40, 0);
    assert.equal(Math.round((await box(page, 'pc')).w), 140);
    await page.mouse.up();
    await tick(page);
    assert.equal(Math.round((await box(page, 'pc')).w), 140, 'no snap back after the release');
    assert.deepEqual(await saved(page), ['pc:0,0,140x60', 'm2:200,0,100x60']);

    // 3 units right of the new edge: snaps onto it, not onto the old one 40 units further left.
    const b = await box(page, 'm2');
    const a = await box(page, 'pc');
    await drag(page, { x: b.x + 50, y: b.y + 30 }, a.x + 143 - b.x, 0);
    await page.mouse.up();
    await tick(page);
    assert.deepEqual(await saved(page), ['pc:0,0,140x60', 'm2:140,0,100x60']);
    assert.equal(await page.textContent('#crossNote'), 'Desk 右边缘滑出 → 进入 Lap · Lap 左边缘滑出 → 进入 Desk');
    await page.close();
  });

  test('a press and release without movement writes nothing', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 200, 0)]);
    await setScale(page, 1);
    const b = await box(page, 'm2');
    await page.mouse.click(b.x + 50, b.y + 30);
    const r = await page.$eval('.block[data-id="m2"] .block-resize', (h) => h.getBoundingClientRect().toJSON());
    await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
    await tick(page);
    assert.equal((await calls(page, 'save_settings')).length, 0);
    assert.deepEqual(await saved(page), ['pc:0,0,100x60', 'm2:200,0,100x60']);
    await page.close();
  });

  test('discovered machines appear as ghost blocks until they are no longer heard', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 100, 0)],
      { peers: [{ id: 'g1', name: 'Ghost', os: 'linux', ip: '10.0.0.9', port: 24801, resolution: [1280, 800] }] });
    await tick(page, 3000);
    const ghost = await page.$eval('.block[data-id="g1"]', (b) => ({
      cls: b.className, status: b.querySelector('.block-status').textContent, remove: !!b.querySelector('.block-remove'),
    }));
    assert.deepEqual(ghost, { cls: 'block ghost', status: '在线 · 未连接', remove: false });
    // to the right of all machines: the largest x + resolution width / 10 is 100 + 100
    const x = await page.evaluate(() => {
      const g = document.querySelector('.block[data-id="g1"]').getBoundingClientRect();
      const d = document.querySelector('.block[data-id="pc"]').getBoundingClientRect();
      return Math.round((g.x - d.x) / QX_zoomApi.get().S);
    });
    assert.equal(x, 200);
    await page.evaluate(() => { window.__fake.state.peers = []; });
    await tick(page, 3000);
    assert.equal(await page.$('.block[data-id="g1"]'), null);
    assert.equal((await calls(page, 'save_settings')).length, 0);
    await page.close();
  });

  test('a discovered machine that is paired shows once, as the paired machine', async () => {
    const heard = { id: 'install-9', name: 'Lap', os: 'linux', ip: '10.0.0.9', port: 24801, resolution: [1000, 600] };
    const paired = machine('peer-10-0-0-9', 'Lap', 100, 0, { addr: '10.0.0.9:24801', token: 't' });
    let page = await canvas(env, [machine('pc', 'Desk', 0, 0), paired], { peers: [heard] });
    await tick(page, 3000);
    const blocks = () => page.$$eval('.block', (bs) => bs.map((b) => b.getAttribute('data-id') + '|' + b.querySelector('.block-status').textContent));
    assert.deepEqual(await blocks(), ['pc|监听中', 'peer-10-0-0-9|在线']);
    await page.close();

    // Off the canvas: offered beside it as the paired machine; dropping it puts that one on.
    page = await canvas(env, [machine('pc', 'Desk', 0, 0), Object.assign({}, paired, { x: 400, on_canvas: false })], { peers: [heard] });
    await tick(page, 3000);
    assert.deepEqual(await blocks(), ['pc|监听中', 'peer-10-0-0-9|在线 · 未上画布']);
    await setScale(page, 1);
    const d = await box(page, 'pc');
    const o = await box(page, 'peer-10-0-0-9');
    await drag(page, { x: o.x + 10, y: o.y + 10 }, d.x + d.w - o.x + 3, d.y - o.y);
    await page.mouse.up();
    await tick(page);
    assert.deepEqual(await saved(page), ['pc:0,0,100x60', 'peer-10-0-0-9:100,0,100x60']);
    assert.equal(await page.textContent('#qxToast'), '已把 Lap 添加到画布');
    assert.deepEqual(await blocks(), ['pc|监听中', 'peer-10-0-0-9|在线']);
    assert.equal(await page.textContent('#crossNote'), 'Desk 右边缘滑出 → 进入 Lap · Lap 左边缘滑出 → 进入 Desk');
    await page.close();
  });

  test('live state of the blocks follows the engine status and discovery', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 100, 0), machine('m3', 'Tab', 200, 0)],
      { status: { phase: 'connected', peer_id: 'm2', peer_name: 'Lap', events: 7, detail: '' },
        peers: [{ id: 'm3', name: 'Tab', os: 'windows', ip: '10.0.0.3', port: 24801, resolution: [1000, 600] }] });
    await tick(page, 3000);
    const states = () => page.$$eval('.block', (bs) => bs.map((b) => b.querySelector('.sdot').className + '|' + b.querySelector('.block-status').textContent));
    assert.deepEqual(await states(), ['sdot on|已连接', 'sdot on|已连接 · 已转发 7 个事件', 'sdot idle|在线']);
    await page.evaluate(() => QX_canvasLive({ status: { phase: 'connected', controller: 'Boss' }, peers: [] }));
    assert.deepEqual(await states(), ['sdot on|被控中 · Boss', 'sdot off|离线', 'sdot off|离线']);
    await page.evaluate(() => QX_canvasLive({ status: { phase: 'starting' } }));
    assert.deepEqual(await states(), ['sdot wait|连接中', 'sdot wait|连接中', 'sdot wait|连接中']);
    await page.close();
  });

  test('a machine the program refuses to save on the canvas is said and stays off it', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 10), machine('m2', 'Lap', 100, 10, { addr: '10.0.0.7:24801', on_canvas: false })]);
    await page.evaluate(() => { window.__fake.reply('save_settings', () => { throw '磁盘已满'; }); });
    await page.click('#addToCanvas');
    await page.click('.picker-item');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '设置没有保存：磁盘已满。页面已显示保存着的设置。');
    assert.equal(await page.$('.block[data-id="m2"]'), null);
    assert.deepEqual(await saved(page), ['pc:0,10,100x60', 'm2:100,10,100x60,off']);
    assert.equal(await page.textContent('.machine-row[data-id="m2"] .row-desc'), 'Windows 11 · 10.0.0.7 · 未添加到画布');
    await page.close();
  });

  test('taking a machine off the canvas and putting it back where there is room', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 10), machine('m2', 'Lap', 100, 10, { addr: '10.0.0.7:24801' })]);
    assert.equal(await page.isVisible('#addToCanvas'), false);
    await page.hover('.block[data-id="m2"]');
    await page.click('.block[data-id="m2"] .block-remove');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '已把 Lap 移出画布（仍在「我的设备」里）');
    assert.deepEqual(await saved(page), ['pc:0,10,100x60', 'm2:100,10,100x60,off']);
    assert.equal(await page.$('.block[data-id="m2"]'), null);
    assert.equal(await page.textContent('.machine-row[data-id="m2"] .row-desc'), 'Windows 11 · 10.0.0.7 · 未添加到画布');
    // the place is taken meanwhile
    const a = await box(page, 'pc');
    await drag(page, { x: a.x + 20, y: a.y + 20 }, 130, 0);
    await page.mouse.up();
    await tick(page);
    await page.click('#addToCanvas');
    assert.deepEqual(await page.$$eval('.picker-item', (is) => is.map((i) => i.textContent)), ['LapWindows · 10.0.0.7']);
    await page.click('.picker-item');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '已把 Lap 添加到画布');
    const ms = await saved(page);
    const desk = Number(ms[0].split(':')[1].split(',')[0]);
    assert.equal(ms[1], `m2:${Math.round((desk + 100) * 10) / 10},10,100x60`, 'right of the group at the own block height');
    assert.equal(await page.isVisible('#addToCanvas'), false);
    await page.close();
  });

  test('zoom stops at a quarter and four times the fit scale and is never saved', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 100, 0)]);
    const b = await box(page, 'pc');
    await page.mouse.move(b.x + 10, b.y + 10);
    await page.keyboard.down('Control');
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -100);
    const big = await page.evaluate(() => QX_zoomApi.get());
    for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 100);
    await page.keyboard.up('Control');
    const small = await page.evaluate(() => QX_zoomApi.get());
    assert.equal(big.Z, 4);
    assert.equal(small.Z, 0.25);
    assert.equal(await page.textContent('#zoomPercent'), Math.round(small.S * 100) + '%');
    await page.click('#zoomPercent');
    await page.click('.zoom-item[data-percent="100"]');
    assert.equal(await page.evaluate(() => Math.round(QX_zoomApi.get().S * 1000) / 1000), 1);
    assert.equal(await page.textContent('#zoomPercent'), '100%');
    await page.click('#zoomFit');
    assert.deepEqual(await page.evaluate(() => QX_zoomApi.get().Z), 1);
    assert.equal((await calls(page, 'save_settings')).length, 0);
    await page.close();
  });

  test('a float-locate event brings the devices page back and flashes the block', async () => {
    const page = await canvas(env, [machine('pc', 'Desk', 0, 0), machine('m2', 'Lap', 100, 0)]);
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForSelector('.page-view[data-view="about"]');
    await page.evaluate(() => window.__fake.emit('float-locate', JSON.stringify({ id: 'm2' })));
    await tick(page, 60);
    assert.equal(await page.getAttribute('body', 'data-page'), 'devices');
    assert.match((await box(page, 'm2')).cls, /locate/);
    // A rebuild of the canvas while the block flashes (the refresh that showing the page
    // starts may end after the flash began) flashes the new block.
    await page.evaluate(() => QX_refreshDevices());
    await tick(page);
    assert.match((await box(page, 'm2')).cls, /locate/);
    await page.evaluate(() => window.__fake.emit('float-locate', {}));
    assert.equal(page.errors.length, 0);
    await page.close();
  });
});
