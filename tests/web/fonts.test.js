'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, open } = require('./harness');

// Without a font that covers Chinese, every character of a label is drawn as the same
// missing-glyph box. The devices page's title is drawn one character at a time beside a
// character that no font has (U+0378 is unassigned), in the title's own style: real glyphs
// differ from each other and from the box.
test.describe('fonts', () => {
  const env = suite(test);

  test('a Chinese label on the devices page is drawn with glyphs, not boxes', async () => {
    const page = await open(env, 'shell.html');
    await page.waitForFunction(() => {
      const title = document.querySelector('#viewHost .page-title');
      return title && title.textContent === '设备';
    });
    const label = await page.evaluate(() => {
      const title = document.querySelector('#viewHost .page-title');
      const row = document.createElement('div');
      row.className = 'page-title';
      row.style.cssText = 'position:fixed;left:0;top:0;z-index:99;background:#fff;color:#000;display:flex';
      const chars = Array.from(title.textContent).concat(['\u0378']);
      chars.forEach((c, i) => {
        const cell = document.createElement('span');
        cell.id = 'glyphProbe' + i;
        cell.style.cssText = 'display:inline-block;width:32px;height:32px;line-height:32px;text-align:center';
        cell.textContent = c;
        row.appendChild(cell);
      });
      document.body.appendChild(row);
      return chars.length - 1;
    });
    const shots = [];
    for (let i = 0; i <= label; i++) {
      shots.push((await page.locator('#glyphProbe' + i).screenshot()).toString('base64'));
    }
    const box = shots[label];
    for (let i = 0; i < label; i++) {
      assert.notEqual(shots[i], box, `character ${i} of the title is drawn as the missing-glyph box`);
    }
    assert.equal(new Set(shots.slice(0, label)).size, label, 'the title\'s characters are drawn alike (boxes)');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
