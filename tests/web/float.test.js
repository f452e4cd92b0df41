'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, tick } = require('./harness');

test.describe('floating window page: who controls', () => {
  const env = suite(test);

  // A machine that paired with this one while the engine ran is known to the engine by the
  // address it paired from: the page names it as its settings do.
  test('a controller known by its address is named by its record', async () => {
    const page = await open(env, 'float.html', {
      native: (fake) => {
        fake.state.settings.machines.push({ id: 'peer-10-0-0-7', name: 'Lap', os: 'macos', role: 'controller',
          resolution: [1440, 900], x: -144, y: 0, addr: '10.0.0.7:24801', token: 't', on_canvas: false });
        fake.state.status = { phase: 'connected', peer_id: null, peer_name: '10.0.0.7', controller: '10.0.0.7', detail: '', events: 0 };
      },
    });
    await page.setViewportSize({ width: 336, height: 248 });
    await tick(page);
    assert.equal(await page.textContent('#floatFoot'), '正在被 Lap 控制 · 对方断开后自动恢复');
    await page.close();
  });
});
