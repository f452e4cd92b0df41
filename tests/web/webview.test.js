'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

// The page API script the WebView2 shell injects into window "main", and messages the native
// side posts back, written by the native side itself (the ctest run names the tool).
const NATIVE = process.env.QX_PAGE_API
  ? JSON.parse(require('node:child_process').execFileSync(process.env.QX_PAGE_API, { encoding: 'utf8' }))
  : null;

async function onWebView(env, file, native) {
  return open(env, file, { native: native || (() => {}), pageApi: NATIVE.script });
}

test.describe('pages on the WebView2 page API script', { skip: !NATIVE && 'QX_PAGE_API is not set' }, () => {
  const env = suite(test);

  test('the stub answers in the native side\'s own messages', async () => {
    const page = await onWebView(env, 'shell.html');
    const made = await page.evaluate((native) => ({
      replies: native.replies.map((r) => window.__webview.replyMessage(r.id, r.result)),
      event: window.__webview.eventMessage(native.event.name, native.event.payload),
    }), NATIVE);
    assert.deepEqual(made.replies, NATIVE.replies.map((r) => r.message));
    assert.deepEqual(made.event, NATIVE.event.message);
    await page.close();
  });

  test('the settings page saves through the messages, and an event reaches the about page', async () => {
    const page = await onWebView(env, 'shell.html');
    await page.waitForSelector('.page-view[data-view="devices"]');
    assert.equal(await page.evaluate(() => QX.isNative()), true);
    await page.click('#sidebar .nav-link[data-page="settings"]');
    await page.waitForSelector('[data-set="clipboard.sync_image"]');
    await tick(page);
    await page.click('[data-set="clipboard.sync_image"]');
    await tick(page);
    assert.equal(await page.evaluate(() => window.__fake.state.settings.clipboard.sync_image), false);
    assert.equal((await calls(page, 'save_settings')).length, 1);
    const posted = await page.evaluate(() => window.__webview.posted);
    const save = posted.find((m) => m.kind === 'command' && m.name === 'save_settings');
    assert.ok(save, JSON.stringify(posted));
    assert.equal(JSON.parse(save.args.settings).clipboard.sync_image, false);
    const ids = posted.map((m) => m.id);
    assert.ok(ids.every(Number.isInteger), 'every request carries a numeric id');
    assert.equal(new Set(ids).size, ids.length, 'and no two the same');

    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForSelector('#updState');
    await page.evaluate((message) => window.__webview.deliver(message), NATIVE.event.message);
    await tick(page);
    assert.equal(await page.textContent('#updState'), '更新没装上：校验失败');
    assert.equal(page.errors.length, 0, page.errors.join('\n'));
    await page.close();
  });

  test('a failure reaches the page as a rejection; the title bar acts on its own window', async () => {
    const page = await onWebView(env, 'shell.html', (fake) => {
      fake.reply('export_logs', () => { throw '导出失败：磁盘已满'; });
    });
    await page.waitForSelector('.page-view[data-view="devices"]');
    const r = await page.evaluate(async () => ({
      failure: await QX.exportLogs().then(() => 'resolved', (e) => e),
      unknown: await window.__QX_SHELL_INTERNALS__.invoke('no_such_command').then(() => 'resolved', (e) => e),
      version: await window.__QX_SHELL__.invoke('app_version'),
    }));
    assert.deepEqual(r, { failure: '导出失败：磁盘已满', unknown: 'unknown command no_such_command', version: '0.2.15' });
    await page.click('.tb-min');
    await tick(page);
    assert.deepEqual(await page.evaluate(() => window.__fake.windowOps), [['main', 'minimize']]);
    const asked = (await page.evaluate(() => window.__webview.posted)).filter((m) => m.kind === 'window');
    assert.deepEqual(asked.map((m) => [m.label, m.action]), [['main', 'minimize']]);
    await page.close();
  });
});
