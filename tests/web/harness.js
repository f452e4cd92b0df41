'use strict';
// Shared setup of the page tests: a static server for web/ on loopback, headless Chromium, and
// pages opened either in browser demonstration mode or against the scripted native side.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const WEB_ROOT = path.resolve(__dirname, '../../web');
const FAKE_SHELL = fs.readFileSync(path.join(__dirname, 'fake-shell.js'), 'utf8');
const WEBVIEW_STUB = fs.readFileSync(path.join(__dirname, 'webview-stub.js'), 'utf8');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function startServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = path.normalize(path.join(WEB_ROOT, urlPath));
    if (!file.startsWith(WEB_ROOT + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, body) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

async function launch() {
  // Playwright gives every launch a fresh temporary profile (its own --user-data-dir).
  return chromium.launch({
    executablePath: process.env.QX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

// One browser and one server for a test file; each test gets its own context (fresh storage).
function suite(t) {
  const env = {};
  t.before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  t.after(async () => {
    await env.browser.close();
    env.server.close();
  });
  return env;
}

// Opens a page. options.native: a function (fake, arg) run in the page right after the scripted
// shell is installed (omit for demonstration mode); options.pageApi: the shell's own page API
// script for the WebView2 transport, which the page then runs on, carried by a stub
// window.chrome.webview to the scripted shell; options.arg: its argument; options.clock:
// install the fake clock first (default true); options.manifest: the update manifest that the
// demonstration check receives (otherwise every request off the test server is refused).
async function open(env, file, options = {}) {
  const context = await env.browser.newContext({ viewport: { width: 880, height: 676 } });
  const errors = [];
  // Nothing leaves the machine: requests off the test server are refused or answered here.
  // A request that a navigation cancelled meanwhile is already settled; that is not an error.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    let done;
    if (url.startsWith(env.server.origin + '/')) done = route.continue();
    else if (options.manifest && url.endsWith('/releases/quorvex-latest.json')) {
      done = route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(options.manifest) });
    } else done = route.abort();
    return done.catch(() => {});
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  // The clock stands still: page timers run only when a test lets time pass (tick).
  if (options.clock !== false) {
    // Installed an hour early: pausing must jump forward, however long the install took.
    const time = options.time || new Date('2024-05-01T10:00:00Z');
    await page.clock.install({ time: new Date(time.getTime() - 3600 * 1000) });
    await page.clock.pauseAt(time);
  }
  if (options.native) {
    const setup = `(${options.native.toString()})(window.__fake, ${JSON.stringify(options.arg === undefined ? null : options.arg)});`;
    const transport = options.pageApi ? [WEBVIEW_STUB, options.pageApi] : [];
    await page.addInitScript({ content: [FAKE_SHELL, ...transport, setup].join('\n') });
  } else if (options.init) {
    await page.addInitScript(options.init, options.arg);
  }
  await page.goto(`${env.server.origin}/${file}`);
  page.errors = errors;
  page.close = () => context.close();
  return page;
}

// Commands that the scripted shell received, optionally only those of one name.
async function calls(page, name) {
  const list = await page.evaluate(() => window.__fake.calls);
  return name ? list.filter((c) => c.cmd === name) : list;
}

// Lets pending promise chains and a given span of page time run.
async function tick(page, ms = 0) {
  if (ms > 0) await page.clock.runFor(ms);
  for (let i = 0; i < 3; i++) await page.evaluate(() => Promise.resolve());
}

module.exports = { suite, open, calls, tick, startServer, launch };
