'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

const T0 = Date.parse('2024-05-01T10:00:00Z') / 1000;
const entry = (dt, category, level, text) => ({ ts: T0 + dt, category, level, text });

async function logsPage(env, logs, native) {
  const page = await open(env, 'shell.html', {
    native: native || ((fake, l) => { fake.state.logs = l; }),
    arg: logs,
  });
  await page.waitForSelector('.page-view[data-view="devices"]');
  await page.click('#sidebar .nav-link[data-page="logs"]');
  await page.waitForFunction(() => typeof window.QX_refreshLogs === 'function');
  await tick(page);
  return page;
}

const rows = (page) => page.$$eval('#logList .log-row', (rs) => rs.map((r) => Array.from(r.children).map((c) => c.textContent).join('|')));
const engineRows = async (page) => (await rows(page)).filter((r) => !r.includes('|界面|'));

test.describe('logs page', () => {
  const env = suite(test);

  test('merges the engine log with the interface log and filters it', async () => {
    const logs = { path: '/cfg/logs/engine.log', total: 4, entries: [
      entry(-30, 'relay', 'error', 'relay auth failed'),
      entry(-20, 'session', 'warn', 'controller session ended; will reconnect'),
      { ts: 0, category: 'system', level: 'info', text: '[abc] <b>not markup</b>' },
      entry(-10, 'engine', 'info', 'engine listening on 0.0.0.0:24801 (RELAY ready)'),
    ] };
    const page = await logsPage(env, logs);
    const all = await rows(page);
    assert.deepEqual(all.filter((r) => !r.includes('|界面|')).map((r) => r.split('|').slice(1).join('|')), [
      '系统|信息|[abc] <b>not markup</b>',
      '中继|错误|relay auth failed',
      '会话|警告|controller session ended; will reconnect',
      '引擎|信息|engine listening on 0.0.0.0:24801 (RELAY ready)',
    ]);
    assert.equal(all[0].split('|')[0], '--:--:--');
    assert.match(all[1].split('|')[0], /^\d\d:\d\d:\d\d$/);
    assert.ok(all.some((r) => r.endsWith('|界面|信息|界面日志收集已启动')), 'interface entries are merged in');
    assert.equal(await page.$$eval('#logList b', (b) => b.length), 0);
    assert.deepEqual(await page.$$eval('#logList .log-row', (rs) => rs.slice(0, 3).map((r) => r.className)),
      ['log-row level-info', 'log-row level-error', 'log-row level-warn']);
    assert.match(await page.textContent('#logMeta'), /^引擎日志共 4 条 · 当前显示 \d+ 条（含界面日志） · 日志文件：\/cfg\/logs\/engine.log$/);

    await page.fill('#logSearch', 'RELAY');
    assert.deepEqual((await rows(page)).map((r) => r.split('|')[3]),
      ['relay auth failed', 'engine listening on 0.0.0.0:24801 (RELAY ready)']);
    await page.fill('#logSearch', '');
    await page.click('#sel-logcat .select-btn');
    await page.click('#sel-logcat .select-opt[data-value="会话"]');
    assert.deepEqual((await rows(page)).map((r) => r.split('|')[3]), ['controller session ended; will reconnect']);
    await page.click('#sel-logcat .select-btn');
    await page.click('#sel-logcat .select-opt[data-value="全部分类"]');
    await page.click('#sel-loglevel .select-btn');
    await page.click('#sel-loglevel .select-opt[data-value="错误"]');
    assert.deepEqual((await rows(page)).map((r) => r.split('|')[3]), ['relay auth failed']);
    await page.close();
  });

  test('clearing hides what is there, pausing stops reading, and new lines appear after resuming', async () => {
    const page = await logsPage(env, { path: '/l', total: 1, entries: [entry(0, 'engine', 'info', 'old line')] });
    await page.click('#logClear');
    assert.equal(await page.textContent('#qxToast'), '已清空显示（日志文件未改动，新日志会继续出现）');
    assert.deepEqual(await rows(page), []);
    assert.equal(await page.textContent('#logList'), '没有符合条件的日志');
    await page.click('#logPause');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('logLive').textContent,
      document.getElementById('logPause').textContent, getComputedStyle(document.getElementById('logLiveDot')).backgroundColor]),
    ['已暂停', '继续', 'rgb(189, 189, 189)']);
    const before = (await calls(page, 'read_logs')).length;
    await page.evaluate((e) => { window.__fake.state.logs.entries.push(e); }, entry(2, 'engine', 'info', 'new line'));
    await tick(page, 4500);
    assert.equal((await calls(page, 'read_logs')).length, before);
    await page.click('#logPause');
    await tick(page);
    assert.deepEqual((await engineRows(page)).map((r) => r.split('|')[3]), ['new line']);
    assert.deepEqual((await calls(page, 'read_logs')).slice(-1)[0].args, { limit: 500 });
    await page.close();
  });

  test('read and export failures are shown with their text', async () => {
    const page = await logsPage(env, null, (fake) => {
      fake.reply('read_logs', () => { throw 'log unreadable'; });
      fake.reply('export_logs', () => { throw '引擎日志尚不存在（引擎还没有写过日志）'; });
    });
    assert.equal(await page.textContent('#logMeta'), '读取日志失败：log unreadable');
    await page.click('#logExport');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '引擎日志尚不存在（引擎还没有写过日志）');
    await page.click('#sidebar .nav-link[data-page="about"]');
    await page.waitForFunction(() => typeof window.confirmDialog === 'function');
    await page.click('#exportBtn');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '引擎日志尚不存在（引擎还没有写过日志）');
    assert.equal(await page.isDisabled('#exportBtn'), false);
    await page.close();
  });

  test('an uncaught error in a page script appears as an interface entry with file and line', async () => {
    const page = await open(env, 'shell.html', { clock: false });
    await page.route('**/boom.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '\n\nundefinedFunction();\n' }));
    await page.waitForSelector('.page-view[data-view="devices"]');
    await page.evaluate(() => new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = 'boom.js';
      s.onload = s.onerror = resolve;
      document.body.appendChild(s);
    }));
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.waitForFunction(() => document.querySelectorAll('#logList .log-row').length > 1);
    const ui = (await rows(page)).filter((r) => r.includes('boom.js'));
    assert.equal(ui.length, 1);
    assert.match(ui[0], /\|界面\|错误\|Uncaught ReferenceError: undefinedFunction is not defined @ boom\.js:3$/);
    assert.match(await page.textContent('#logMeta'), /演示模式：引擎日志只在 Quorvex 应用内有，这里显示界面日志$/);
    await page.close();
  });
});
