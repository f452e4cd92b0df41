'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open, calls, tick } = require('./harness');

async function settingsPage(env, world) {
  const page = await open(env, 'shell.html', {
    native: (fake, w) => { Object.keys(w || {}).forEach((k) => { fake.state.settings[k] = w[k]; }); },
    arg: world || {},
  });
  await page.waitForSelector('.page-view[data-view="devices"]');
  await page.click('#sidebar .nav-link[data-page="settings"]');
  await page.waitForFunction(() => document.querySelectorAll('#hkGoto .hk-row').length > 0);
  await tick(page);
  return page;
}

const stored = (page) => page.evaluate(() => window.__fake.state.settings);
const keysOf = (page, id) => page.$eval(`.hk-row[data-hk="${id}"] .keycaps`, (k) => Array.from(k.children).map((c) => c.textContent).join('+'));

test.describe('settings page', () => {
  const env = suite(test);

  test('a switch saves its one value and leaves the rest of the document alone', async () => {
    const page = await settingsPage(env, { clipboard: { sync_text: true, sync_files: false, sync_image: true, limit_bytes: 524288, history_count: 50 } });
    const before = await stored(page);
    assert.equal(await page.getAttribute('[data-set="clipboard.sync_files"]', 'aria-checked'), 'false');
    assert.equal(await page.textContent('#sel-limit .select-val'), '512 KB');
    assert.equal(await page.textContent('#sel-history .select-val'), '最近 50 条');
    await page.click('[data-set="clipboard.sync_image"]');
    await tick(page);
    const after = await stored(page);
    before.clipboard.sync_image = false;
    assert.deepEqual(after, before);
    assert.equal(await page.getAttribute('[data-set="clipboard.sync_image"]', 'aria-checked'), 'false');
    await page.close();
  });

  // The program keeps the old settings when it cannot write them (a folder it may not write):
  // the page says so in place of its success text and shows what is stored.
  test('a hotkey or a switch the program refuses to save is said and shown as stored', async () => {
    const page = await settingsPage(env);
    await page.evaluate(() => { window.__fake.reply('save_settings', () => { throw '拒绝访问'; }); });
    await page.click('.hk-row[data-hk="lock"]');
    await page.keyboard.press('F7');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '设置没有保存：拒绝访问。页面已显示保存着的设置。');
    assert.equal(await keysOf(page, 'lock'), 'Ctrl+Alt+L');

    await page.click('[data-set="clipboard.sync_image"]');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '设置没有保存：拒绝访问。页面已显示保存着的设置。');
    assert.equal(await page.getAttribute('[data-set="clipboard.sync_image"]', 'aria-checked'), 'true');
    assert.equal((await stored(page)).clipboard.sync_image, true);
    // The next change starts from the stored document, not from the refused one.
    await page.evaluate(() => { window.__fake.reply('save_settings', (a) => { window.__fake.state.settings = JSON.parse(a.settings); return null; }); });
    await page.click('[data-set="clipboard.sync_text"]');
    await tick(page);
    const doc = await stored(page);
    assert.deepEqual([doc.clipboard.sync_text, doc.clipboard.sync_image, doc.hotkeys.find((h) => h.id === 'lock').keys],
      [false, true, 'Ctrl+Alt+L']);
    await page.close();
  });

  test('select boxes save their value and apply the theme at once', async () => {
    const page = await settingsPage(env, { crossing: { enabled: true, dwell_ms: 37, block_corners: true, swap_cmd_win: false, wheel: 'system', locked: false } });
    assert.equal(await page.textContent('#sel-dwell .select-val'), '100 ms', 'a value outside the list keeps the label');
    await page.click('#sel-dwell .select-btn');
    await page.click('#sel-dwell .select-opt[data-value="200 ms"]');
    await page.click('#sel-theme .select-btn');
    await page.click('#sel-theme .select-opt[data-value="深色"]');
    await tick(page);
    const doc = await stored(page);
    assert.equal(doc.crossing.dwell_ms, 200);
    assert.equal(doc.appearance.theme, 'dark');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('qx-theme')), '深色');
    await page.close();
  });

  test('choosing English reloads the document with English navigation', async () => {
    const page = await open(env, 'shell.html', { clock: false });
    await page.click('#sidebar .nav-link[data-page="settings"]');
    await page.waitForSelector('#sel-lang .select-btn');
    await page.click('#sel-lang .select-btn');
    await Promise.all([page.waitForEvent('load'), page.click('#sel-lang .select-opt[data-value="English"]')]);
    await page.waitForSelector('#sidebar .nav-label');
    assert.deepEqual(await page.$$eval('#sidebar .nav-label', (l) => l.map((e) => e.textContent)),
      ['Devices', 'Screen', 'Settings', 'Logs', 'About']);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qx-settings-v1')).appearance.language), 'en');
    await page.click('#sidebar .nav-link[data-page="settings"]');
    await page.waitForSelector('#sel-lang .select-btn');
    assert.equal(await page.textContent('#sel-lang .select-val'), 'English');
    assert.equal(await page.textContent('.page-view .group-title'), '通用', 'the rest of the page stays Chinese');
    await page.close();
  });

  test('hotkeys: defaults per machine, recording, conflicts and reset', async () => {
    const machines = ['pc', 'm2', 'm3'].map((id, i) => ({ id, name: 'M' + i, os: 'windows', role: 'controlled', resolution: [1920, 1080], x: i * 192, y: 0 }));
    machines[0].role = 'controller';
    const page = await settingsPage(env, { machines });
    assert.deepEqual([await keysOf(page, 'goto-pc'), await keysOf(page, 'goto-m2'), await keysOf(page, 'goto-m3')],
      ['Ctrl+Alt+1', 'Ctrl+Alt+2', 'Ctrl+Alt+3']);

    await page.click('.hk-row[data-hk="lock"]');
    assert.equal(await keysOf(page, 'lock'), 'Ctrl+Alt+按下按键...');
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    await tick(page);
    assert.equal(await page.textContent('#qxToast'), '与已有快捷键冲突，已还原');
    assert.equal(await keysOf(page, 'lock'), 'Ctrl+Alt+L');
    assert.equal((await calls(page, 'save_settings')).length, 0);

    await page.click('.hk-row[data-hk="goto-m2"]');
    await page.keyboard.press('Escape');
    assert.equal(await keysOf(page, 'goto-m2'), 'Ctrl+Alt+2');

    await page.click('.hk-row[data-hk="goto-m2"]');
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('k');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await tick(page);
    assert.equal(await keysOf(page, 'goto-m2'), 'Ctrl+Shift+K');
    assert.equal(await page.textContent('#qxToast'), '快捷键已更新');
    let doc = await stored(page);
    assert.deepEqual(doc.hotkeys.map((h) => h.id + '=' + h.keys),
      ['switch-next=Ctrl+Alt+→', 'switch-prev=Ctrl+Alt+←', 'lock=Ctrl+Alt+L', 'goto-m2=Ctrl+Shift+K']);

    await page.click('.hk-row[data-hk="switch-prev"]');
    await page.keyboard.press('F5');
    await tick(page);
    assert.equal(await keysOf(page, 'switch-prev'), 'F5');

    await page.click('#hkReset');
    await tick(page);
    doc = await stored(page);
    assert.deepEqual(doc.hotkeys.map((h) => h.id + '=' + h.keys), ['switch-next=Ctrl+Alt+→', 'switch-prev=Ctrl+Alt+←',
      'lock=Ctrl+Alt+L', 'goto-pc=Ctrl+Alt+1', 'goto-m2=Ctrl+Alt+2', 'goto-m3=Ctrl+Alt+3']);
    assert.equal(await keysOf(page, 'goto-m2'), 'Ctrl+Alt+2');
    assert.equal(await keysOf(page, 'switch-prev'), 'Ctrl+Alt+←');
    assert.equal(await page.textContent('#qxToast'), '已恢复默认快捷键');
    await page.close();
  });

  test('returning to a page keeps its scroll position and unsaved text', async () => {
    const page = await settingsPage(env);
    await page.$eval('.page-view[data-view="settings"] .content', (c) => { c.scrollTop = 400; });
    await page.click('#sidebar .nav-link[data-page="logs"]');
    await page.waitForSelector('#logSearch');
    await page.fill('#logSearch', 'half typed');
    await page.click('#sidebar .nav-link[data-page="settings"]');
    assert.equal(await page.$eval('.page-view[data-view="settings"] .content', (c) => c.scrollTop), 400);
    await page.click('#sidebar .nav-link[data-page="logs"]');
    assert.equal(await page.inputValue('#logSearch'), 'half typed');
    await page.close();
  });
});
