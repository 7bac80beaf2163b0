// tarnix web in a real browser: headless Chromium from the system, driven by playwright-core
// (from programs/web's npm packages; it downloads no browser), against `tarnix web` on the
// simulated module.
//
//   node browser_test.mjs TARNIX NODE_MODULES OUT_DIR DOCS_DIR EDS
//
// The screenshot goes to OUT_DIR/web.png, and to DOCS_DIR/web.png too when
// TARNIX_WEB_SCREENSHOT=docs. CHROMIUM names the browser; else `chromium` on PATH.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [tarnix, nodeModules, outDir, docsDir, eds] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(path.resolve(nodeModules, 'playwright-core', 'index.mjs')).href);

/** The browser: CHROMIUM, else the first `chromium` on PATH. */
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('no chromium on PATH (tools/ensure-deps.sh installs it); CHROMIUM may name one');
}

/** Waits for the line that holds the page's address; the address. */
function pageAddress(child, limitMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no address within ${limitMs} ms: ${text}`)), limitMs);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /tarnix web: open (http:\/\/\S+)/.exec(text);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`tarnix web ended with ${code} before serving`)));
  });
}

let server;
let serverErrors = '';
let base;
let token;
let profile;
let context;
let page;
const consoleErrors = [];

before(async () => {
  const env = { ...process.env };
  delete env.TARNIX_COM0;
  server = spawn(tarnix, ['web', '--listen', '127.0.0.1:0', '--eds', `5=${eds}`, '--sample-ms', '100'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stderr.on('data', (chunk) => { serverErrors += chunk; });
  const address = await pageAddress(server, 15000);
  base = address.slice(0, address.indexOf('/?'));
  token = new URL(address).searchParams.get('token');
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnix-web-browser-'));
  // A new empty profile and no service of the browser's own: the network is closed here.
  context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    viewport: { width: 1400, height: 1000 },
    acceptDownloads: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => consoleErrors.push(error.message));
  await page.goto(address);
});

after(async () => {
  if (context) await context.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.on('exit', resolve));
    server.kill('SIGTERM');
    await ended;
  }
});

const stateOf = (node) => page.locator(`.node[data-node="${node}"] [data-role="state"]`);

async function waitForText(locator, text, timeout) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout });
  return locator.first().textContent();
}

test('the page shows nodes 2 and 5 with their states and identities', async () => {
  assert.equal(await waitForText(stateOf(2), 'pre-operational', 5000), 'pre-operational');
  assert.equal(await stateOf(5).textContent(), 'pre-operational');
  const card = await page.locator('.node[data-node="5"] dl').innerText();
  assert.match(card, /Device\s+TX-401 I\/O node \(io_device\.eds\)/);
  assert.match(card, /Vendor ID\s+0x0054524E/);
  assert.match(card, /Serial\s+0x00001005/);
  assert.equal(await page.locator('#stream').textContent(), 'live');
  assert.equal(new URL(page.url()).searchParams.get('token'), null, 'the token stays out of the address bar');
});

test('the analogue plot gains points', async () => {
  const first = Number(await page.getAttribute('#analogue-chart', 'data-points'));
  await page.waitForFunction(
    (n) => Number(document.getElementById('analogue-chart').dataset.points) >= n + 5, first, { timeout: 5000 });
  assert.equal(await page.locator('#analogue-chart canvas').count(), 1);
  assert.match(await page.locator('#analogue-chart .u-legend').innerText(), /node 5 AI 2/);
});

test('an emergency raised in the simulated module is in the log within a second', async () => {
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  // The simulated node's first analogue input (12000 sin(2 pi t / 20 s)) is above its upper
  // limit of 10000 from 3.1 s to 6.9 s of the module's clock, and then its error register holds
  // the manufacturer-specific bit too: with the limits set wide first, the register holds what
  // the raised emergency alone sets, however long the start took.
  for (const [index, value] of [['0x6424', 32767], ['0x6425', -32768]]) {
    const limit = await fetch(`${base}/api/nodes/5/sdo/${index}/1`, {
      method: 'PUT', headers, body: JSON.stringify({ type: 'i32', value }),
    });
    assert.equal(limit.status, 200, `${index}:01 ${await limit.text()}`);
  }
  const raised = Date.now();
  const answer = await fetch(`${base}/api/sim/nodes/5/emergency`, {
    method: 'POST',
    headers,
    body: JSON.stringify({ code: 0x8130 }),
  });
  assert.equal(answer.status, 200);
  const row = page.locator('#log tbody tr.kind-emergency', { hasText: 'life guard error or heartbeat error' }).first();
  await row.waitFor({ timeout: 1000 });
  assert.ok(Date.now() - raised < 1000, `${Date.now() - raised} ms`);
  const cells = await row.locator('td').allInnerTexts();
  assert.deepEqual(cells.slice(1), ['5', 'EMCY', '0x8130',
    'life guard error or heartbeat error; register 0x11 (generic, communication)']);
});

test('the NMT buttons change the node state, by keyboard too', async () => {
  const stop = page.locator('.node[data-node="5"] button[data-command="stop"]');
  await stop.focus();
  await page.keyboard.press('Enter');
  assert.equal(await waitForText(stateOf(5), 'stopped', 3000), 'stopped');
  await page.click('.node[data-node="5"] button[data-command="start"]');
  assert.equal(await waitForText(stateOf(5), 'operational', 3000), 'operational');
  assert.equal(await stateOf(2).textContent(), 'pre-operational');
  const nodes = await (await fetch(`${base}/api/nodes/5`)).json();
  assert.equal(nodes.state, 'operational');
});

test('an SDO write from the panel reads back, by index and by the file\'s name', async () => {
  await page.selectOption('#sdo-node', '5');
  await page.fill('#sdo-name', 'Producer heartbeat time');
  await page.dispatchEvent('#sdo-name', 'change');
  await page.waitForFunction(() => document.getElementById('sdo-index').value === '0x1017', null, { timeout: 3000 });
  assert.equal(await page.inputValue('#sdo-type'), 'u16');
  await page.fill('#sdo-value', '1500');
  await page.click('#sdo-write');
  await page.locator('#sdo-result', { hasText: 'written:' }).waitFor({ timeout: 3000 });
  assert.equal(await page.textContent('#sdo-result'), 'node 5 0x1017:00 Producer heartbeat time written: u16 0x05DC (1500)');
  await page.fill('#sdo-name', '');
  await page.fill('#sdo-value', '');
  await page.click('#sdo-read');
  await page.locator('#sdo-result', { hasText: 'reads' }).waitFor({ timeout: 3000 });
  assert.equal(await page.textContent('#sdo-result'), 'node 5 0x1017:00 Producer heartbeat time reads u16 0x05DC (1500)');
  const read = await (await fetch(`${base}/api/nodes/5/sdo/0x1017/0?type=u16`)).json();
  assert.equal(read.value, 1500);
});

test('a digital output set on the page is written to the node', async () => {
  await page.check('.io[data-node="2"] input[data-byte="0"][data-bit="0"]');
  await page.check('.io[data-node="2"] input[data-byte="0"][data-bit="2"]');
  const deadline = Date.now() + 3000;
  let value;
  do {
    value = (await (await fetch(`${base}/api/nodes/2/sdo/0x6200/1?type=u8`)).json()).value;
  } while (value !== 5 && Date.now() < deadline);
  assert.equal(value, 5);
});

test('a forwarded PDO\'s byte is chosen and plotted', async () => {
  // Transmit PDO 1 of node 5 maps its digital inputs, whose bit walks a step a second.
  const answer = await fetch(`${base}/api/nodes/5/pdo`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cob_id: 0x185, direction: 'transmit' }),
  });
  assert.equal(answer.status, 200);
  await page.locator('#trace-cob option[value="389"]').waitFor({ state: 'attached', timeout: 5000 });
  await page.selectOption('#trace-cob', '389');
  await page.fill('#trace-offset', '0');
  await page.selectOption('#trace-type', 'u8');
  await page.click('#trace-form button[type="submit"]');
  await page.waitForFunction(() => Number(document.getElementById('pdo-chart').dataset.points) >= 2, null, { timeout: 5000 });
  assert.match(await page.locator('#pdo-chart .u-legend').innerText(), /0x185 u8 at byte 0/);
  assert.match(await page.locator('#pdos tbody').innerText(), /0x185\s+\d+\s+[0-9A-F]{2}/);
});

test('the plotted data downloads as CSV', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#analogue-csv')]);
  assert.equal(download.suggestedFilename(), 'analogue-inputs.csv');
  const lines = fs.readFileSync(await download.path(), 'utf8').trimEnd().split('\r\n');
  assert.equal(lines[0], '"time","node 2 AI 1","node 2 AI 2","node 5 AI 1","node 5 AI 2"');
  assert.ok(lines.length > 5, `${lines.length} lines`);
  assert.match(lines[lines.length - 1], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,/);
});

/**
 * A second tab whose first stream openings are answered by `first` in turn (then the server's);
 * each opening's time and address. The tab is closed after `check(tab, tries)`, which looks
 * only at the openings it made happen: the server may drop a stream later on its own.
 */
async function withStreamTab(first, check) {
  const tab = await context.newPage();
  const tries = [];
  await tab.route('**/api/events*', async (route) => {
    const url = new URL(route.request().url());
    tries.push({ at: Date.now(), address: `${url.pathname}${url.search}` });
    const answer = first[tries.length - 1];
    if (answer) await route.fulfill(answer);
    else await route.continue();
  });
  try {
    await tab.goto(`${base}/`);
    await tab.locator('#stream.badge-on').waitFor({ timeout: 8000 });
    assert.equal(await tab.locator('#stream').textContent(), 'live');
    // Live on the server's stream: the states it carries are shown.
    await tab.locator('.node[data-node="5"] [data-role="state"]').filter({ hasText: /\S/ }).first()
      .waitFor({ timeout: 3000 });
    await check(tab, tries);
  } finally {
    await tab.close();
  }
}

const refused = {
  status: 503, contentType: 'application/json', body: '{"error":"too many live streams: at most 16"}',
};

test('a stream refused with 503 is reopened by the page after a wait that grows', async () => {
  await withStreamTab([refused, refused], async (tab, tries) => {
    assert.deepEqual(tries.slice(0, 3).map((t) => t.address),
      ['/api/events?since=0', '/api/events?since=0', '/api/events?since=0']);
    const waits = [tries[1].at - tries[0].at, tries[2].at - tries[1].at];
    assert.ok(waits[0] >= 1000 && waits[1] >= 2000 && waits[1] > waits[0], `waits ${waits} ms`);
  });
});

test('a lost stream is reopened by the page after a second, after the last event it had', async () => {
  // The first stream carries one event and ends, as when the server drops it.
  const lost = {
    status: 200,
    contentType: 'text/event-stream',
    body: 'retry: 100\n\nid: 4000000000\nevent: emergency\ndata: {"time":1798150883624,"node":5,' +
      '"cob_id":133,"code":33072,"meaning":"dropped stream test","error_register":17,' +
      '"register_bits":"generic, communication","manufacturer":[0,0,0,0,0]}\n\n',
  };
  await withStreamTab([lost], async (tab, tries) => {
    assert.deepEqual(tries.slice(0, 2).map((t) => t.address),
      ['/api/events?since=0', '/api/events?since=4000000000']);
    assert.ok(tries[1].at - tries[0].at >= 1000, `wait ${tries[1].at - tries[0].at} ms`);
    assert.equal(await tab.locator('#log tbody tr.kind-emergency', { hasText: 'dropped stream test' }).count(), 1);
  });
});

test('the screenshot', async () => {
  await page.click('#sim-raise');  // one more emergency in the log, raised from the page itself
  await page.locator('#log tbody tr.kind-emergency').nth(1).waitFor({ timeout: 2000 });
  const shot = await page.screenshot({ fullPage: true });
  fs.writeFileSync(path.join(outDir, 'web.png'), shot);
  if (process.env.TARNIX_WEB_SCREENSHOT === 'docs') fs.writeFileSync(path.join(docsDir, 'web.png'), shot);
  assert.ok(shot.length > 10000);
});

test('nothing went wrong in the page', () => {
  assert.deepEqual(consoleErrors, []);
  assert.doesNotMatch(serverErrors, /cannot be read/);
});
