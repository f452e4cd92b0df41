'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

// What the main window costs while nothing happens: its polls keep their periods while it is
// shown, stop while it is hidden to the tray, and a poll that brings what is already shown
// does not touch the page.
test.describe('idle main window', () => {
  const env = suite(test);

  // Signed out, so no pair code counts down.
  async function shell() {
    const page = await open(env, 'shell.html', { native: (fake) => { fake.state.pairCode = { code: null }; } });
    await page.waitForFunction(() => typeof window.QX_openPairModal === 'function');
    await tick(page);
    return page;
  }

  // Chromium shows every test page; the window's visibility is played here.
  const setHidden = (page, hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

  test('polls pause while the window is hidden and come back at once when it is shown', async () => {
    const page = await shell();
    const count = async () => {
      const list = await calls(page);
      const n = (cmd) => list.filter((c) => c.cmd === cmd).length;
      return { status: n('get_status'), pair: n('get_pair_request'), discover: n('discover_peers'), auth: n('auth_status') };
    };
    const before = await count();
    await tick(page, 6000);
    const shown = await count();
    // Devices page every 1.5 s and the sidebar every 2 s; pairing requests every 1 s.
    assert.equal(shown.status - before.status, 4 + 3);
    assert.equal(shown.pair - before.pair, 6);
    assert.equal(shown.discover - before.discover, 2);

    await setHidden(page, true);
    await tick(page, 30000);
    assert.deepEqual(await count(), shown);

    await setHidden(page, false);
    await tick(page);
    const back = await count();
    assert.equal(back.status - shown.status, 2, 'the status card and the sidebar ask at once');
    assert.equal(back.pair - shown.pair, 1);
    assert.equal(back.discover - shown.discover, 1);
    assert.equal(back.auth - shown.auth, 1);
    await tick(page, 1500);
    assert.equal((await count()).status - back.status, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('an unchanged status leaves the page untouched', async () => {
    const page = await shell();
    await tick(page, 3000);
    await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((list) => { window.__mutations += list.length; })
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await tick(page, 10000);
    assert.equal(await page.evaluate(() => window.__mutations), 0);
    // A change still shows.
    await page.evaluate(() => { window.__fake.state.status = { phase: 'connecting', detail: '正在连接' }; });
    await tick(page, 2000);
    assert.ok(await page.evaluate(() => window.__mutations) > 0);
    assert.equal(await page.evaluate(() => document.getElementById('stTitle').textContent), '连接中');
    await page.close();
  });
});
