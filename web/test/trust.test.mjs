// The dashboard's true state, icons from photos, rates and charts, finding one agent, and
// accessibility, in real Chromium against the real server binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Server, axeViolations, launchBrowser, openPage, report, tile, waitFor, sleep } from './harness.mjs';

const MiB = 1024 ** 2;

let server;
let browser;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function stored(srv, m) {
  await srv.report(m);
  await waitFor(async () => ((await srv.json('/api/agents')) || []).some((a) => a.id === m.hostname && a.last_seen > 0),
    { timeoutMs: 5000, what: `agent ${m.hostname} stored` });
}

// A page with the default view, whatever an earlier test left in local storage.
async function cleanPage(url, opts) {
  const page = await openPage(browser.context, url, opts);
  await page.evaluate(() => localStorage.removeItem('tallowmarch.view'));
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  return page;
}

const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const state = (page, id) => tile(page, id).getAttribute('data-state');

test('an agent falls silent after three of its intervals and comes back with its next report', async () => {
  const page = await openPage(browser.context, server.url);
  for (let i = 0; i < 4; i++) {
    await server.report(report('quiet'));
    await server.report(report('steady'));
    await sleep(1000);
  }
  await waitFor(async () => (await state(page, 'quiet')) === 'online', { what: 'quiet online' });
  // steady keeps reporting; quiet stops: three missed seconds make it silent, with how long.
  let silent = false;
  for (let i = 0; i < 10 && !silent; i++) {
    await server.report(report('steady'));
    await sleep(1000);
    silent = (await state(page, 'quiet')) === 'silent';
  }
  assert.ok(silent, 'quiet shown silent');
  assert.match(await text(tile(page, 'quiet').locator('.status')), /^silent \d+ s$/);
  assert.equal(await state(page, 'steady'), 'online');
  assert.match(await tile(page, 'quiet').locator('button.open').getAttribute('aria-label'), /^quiet, silent$/);
  // The silent filter finds it.
  await page.selectOption('#state-filter', 'silent');
  await waitFor(async () => (await tile(page, 'steady').isHidden()) && (await tile(page, 'quiet').isVisible()), { what: 'silent filter' });
  await page.selectOption('#state-filter', 'all');
  await server.report(report('quiet'));
  await waitFor(async () => (await state(page, 'quiet')) === 'online', { what: 'quiet back online' });

  // An agent whose interval the page does not know is silent after 30 s: a stored report
  // 40 s old, still "online" in the list.
  await stored(server, report('old-news'));
  server.sql("UPDATE agents SET last_seen = last_seen - 40 WHERE id = 'old-news'");
  server.sql("UPDATE metrics SET ts = ts - 40 WHERE agent_id = 'old-news'");
  await page.reload();
  await waitFor(async () => (await state(page, 'old-news')) === 'silent', { what: 'old-news silent' });
  assert.equal((await server.json('/api/agents')).find((a) => a.id === 'old-news').status, 'online');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a browser whose clock is two hours ahead still judges and charts on the server\'s clock', async () => {
  // A browser of its own: the fake clock holds for every page of a context.
  const own = await launchBrowser();
  try {
    await skewedPage(own);
  } finally {
    await own.close();
  }
});

async function skewedPage(own) {
  const page = await own.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.clock.install({ time: Date.now() + 2 * 3600 * 1000 });
  await stored(server, report('skewed'));
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await server.report(report('skewed'));
  await tile(page, 'skewed').waitFor();
  await waitFor(async () => /Last seen [0-5] s ago/.test(await text(tile(page, 'skewed'))), { what: 'last seen on the server clock' });
  assert.equal(await state(page, 'skewed'), 'online');
  await tile(page, 'skewed').click();
  const historyMsg = page.locator('#detail .history .form-msg');
  await waitFor(async () => !/Loading/.test(await historyMsg.innerText()), { what: 'history loaded' });
  assert.equal(await historyMsg.innerText(), '', 'the live range holds the reports');
  assert.deepEqual(page.errors, []);
}

test('right after a restart, agents silent while the server was down are offline', async () => {
  const srv = await Server.start();
  try {
    await stored(srv, report('sleeper'));
    await srv.stop();
    srv.sql("UPDATE agents SET last_seen = last_seen - 720 WHERE id = 'sleeper'");
    const started = Date.now();
    await srv.launch();
    await waitFor(async () => (await srv.json('/api/agents')).find((a) => a.id === 'sleeper').status === 'offline',
      { timeoutMs: 10000, what: 'sleeper marked at start' });
    assert.ok(Date.now() - started < 30000, 'marked long before the first minute');
    const page = await openPage(browser.context, srv.url);
    await waitFor(async () => (await state(page, 'sleeper')) === 'offline', { what: 'sleeper tile offline' });
    assert.match(await text(tile(page, 'sleeper')), /offline .*Last seen 12 min \d+ s ago/);
    await page.close();
  } finally {
    await srv.close();
  }
});

// A camera JPEG of 3000 x 2000 (red over blue) of more than 4 MB whose EXIF orientation 6
// says "turn a quarter clockwise to view".
function cameraJPEG(dir) {
  const path = join(dir, 'photo.jpg');
  execFileSync('convert', ['-size', '3000x2000', 'xc:rgb(220,30,30)', '-fill', 'rgb(30,30,220)',
    '-draw', 'rectangle 0,1000 3000,2000', '-attenuate', '0.5', '+noise', 'Gaussian', '-quality', '95', path]);
  const jpeg = readFileSync(path);
  // APP1 "Exif": a big-endian TIFF header and one IFD entry, Orientation (0x0112) = 6.
  const app1 = Buffer.from([
    0xff, 0xe1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00,
    0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08,
    0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,
  ]);
  return Buffer.concat([jpeg.subarray(0, 2), app1, jpeg.subarray(2)]);
}

test('a 4 MB phone photo with an EXIF rotation becomes an upright icon', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tm-web-photo-'));
  try {
    const photo = cameraJPEG(dir);
    assert.ok(photo.length > 4 * MiB, `photo of ${photo.length} bytes`);
    await stored(server, report('camera'));
    const page = await openPage(browser.context, server.url);
    await tile(page, 'camera').click();
    const dlg = page.locator('#detail');
    await dlg.locator('input[type="file"]').setInputFiles({ name: 'IMG_0001.JPG', mimeType: 'image/jpeg', buffer: photo });
    await dlg.locator('.icon-form button[type="submit"]').click();
    await dlg.locator('.icon-form .form-msg.ok').waitFor({ timeout: 20000 });
    // Stored upright: portrait, the red that was on top now on the right.
    const px = await page.evaluate(async () => {
      const img = new Image();
      img.src = '/api/agents/camera/icon?check';
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data];
      return { w: c.width, h: c.height, left: at(5, c.height >> 1), right: at(c.width - 5, c.height >> 1) };
    });
    assert.equal(px.h, 128);
    assert.ok(px.w >= 84 && px.w <= 86, `width ${px.w}`);
    assert.ok(px.right[0] > 150 && px.right[2] < 110, `right is red: ${px.right}`);
    assert.ok(px.left[2] > 150 && px.left[0] < 110, `left is blue: ${px.left}`);
    assert.deepEqual(await server.json('/api/icons'), ['camera']);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('agents without an icon cost no request, no 404 and no console line; the pop-up shows no broken image', async () => {
  for (let i = 0; i < 5; i++) await server.report(report(`plain-${i}`));
  await stored(server, report('plain-last'));
  const page = await browser.context.newPage();
  const failed = [];
  const consoleLines = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await tile(page, 'plain-last').waitFor();
  await tile(page, 'plain-last').click();
  const big = page.locator('#detail img.icon.big');
  await page.locator('#detail[open]').waitFor();
  await sleep(500);
  assert.equal(await big.isVisible(), false);
  assert.equal(await tile(page, 'plain-last').locator('.placeholder').isVisible(), true);
  await page.keyboard.press('Escape');
  // The icon of the one agent that has one is still shown.
  await waitFor(async () => tile(page, 'camera').locator('img.icon').evaluate((img) => img.complete && img.naturalWidth > 0), { what: 'camera icon' });
  assert.deepEqual(failed, []);
  assert.deepEqual(consoleLines, []);
  await page.close();
});

test('network rates from two reports on the tile, and every stored figure in a chart that zooms', async () => {
  const page = await openPage(browser.context, server.url);
  await server.report(report('netbox', { network_rx: 1000, network_tx: 5000 }));
  await tile(page, 'netbox').waitFor();
  await sleep(2000);
  await server.report(report('netbox', { network_rx: 1000 + 4 * MiB, network_tx: 5000 + 40 * 1024 }));
  const net = tile(page, 'netbox').locator('.fact').filter({ hasText: 'Network' });
  await waitFor(async () => /MiB\/s/.test(await net.innerText()), { what: 'rate shown' });
  const m = /↓ ([\d.]+) MiB\/s\s+↑ ([\d.]+) KiB\/s/.exec(await net.innerText());
  assert.ok(m, await net.innerText());
  assert.ok(Number(m[1]) > 1 && Number(m[1]) < 4, `rx ${m[1]} MiB/s over about 2 s`);
  // The agent restarted: its counters start again from zero, and no negative rate shows.
  await server.report(report('netbox', { network_rx: 10, network_tx: 10, uptime: 3 }));
  await waitFor(async () => /measuring/.test(await net.innerText()), { what: 'no rate across a restart' });
  assert.doesNotMatch(await net.innerText(), /-/);

  await tile(page, 'netbox').click();
  const dlg = page.locator('#detail');
  await waitFor(async () => (await dlg.locator('.chart').count()) === 6, { what: 'charts' });
  const titles = await dlg.locator('.chart .u-title').allInnerTexts();
  assert.deepEqual(titles, ['CPU %', 'Memory', 'Disk', 'Network', 'Temperature °C', 'Disk health']);
  const ranges = await dlg.locator('select[aria-label="Chart range"] option').allInnerTexts();
  assert.deepEqual(ranges.slice(1), ['1 h', '6 h', '24 h', '7 d', '30 d', '1 y']);
  // A range asks for a bounded number of points.
  const asked = page.waitForRequest((r) => /\/history\?/.test(r.url()));
  await dlg.locator('select[aria-label="Chart range"]').selectOption({ label: '30 d' });
  const q = new URL((await asked).url()).searchParams;
  assert.equal(Number(q.get('to')) - Number(q.get('from')), 30 * 86400);
  assert.ok(Number(q.get('points')) > 0);
  await dlg.locator('select[aria-label="Chart range"]').selectOption({ index: 0 });
  const historyMsg = dlg.locator('.history .form-msg');
  await waitFor(async () => !/Loading/.test(await historyMsg.innerText()), { timeoutMs: 20000, what: 'history loaded' });
  assert.equal(await historyMsg.innerText(), '');

  // Drag-to-zoom across one chart zooms them all; the crosshair reads out the values.
  const over = dlg.locator('.chart').nth(3).locator('.u-over');
  await over.scrollIntoViewIfNeeded();
  const box = await over.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, y, { steps: 5 });
  await page.mouse.up();
  await waitFor(async () => (await dlg.locator('.charts').getAttribute('data-zoomed')) === '1', { what: 'zoomed' });
  assert.equal(await dlg.locator('button:has-text("Reset zoom")').isVisible(), true);
  await page.mouse.move(box.x + box.width - 3, y);
  await waitFor(async () => /\d/.test(await dlg.locator('.chart').nth(0).locator('.u-legend').innerText()), { what: 'readout' });
  await dlg.locator('button:has-text("Reset zoom")').click();
  assert.equal(await dlg.locator('.charts').getAttribute('data-zoomed'), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a live report that comes before the stored rows gets its network rate from them at once', async () => {
  await stored(server, report('early', { network_rx: 1000, network_tx: 1000 }));
  await sleep(1100);
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // The stored rows are held back until the live report is on the tile.
  let release;
  const held = new Promise((res) => { release = res; });
  await page.route((url) => url.pathname === '/api/history', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await server.report(report('early', { network_rx: 1000 + 4 * MiB, network_tx: 1000 }));
  const net = tile(page, 'early').locator('.fact').filter({ hasText: 'Network' });
  await waitFor(async () => /measuring/.test(await net.innerText()), { what: 'live figures without a rate' });
  release();
  await waitFor(async () => /↓ [\d.]+ (KiB|MiB)\/s\s+↑ 0 B\/s/.test(await net.innerText()), { what: 'rate from the stored row' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Whether the shown tiles fill whole rows, the last row aside, and how many columns there
// are; read two frames on, once the page has seen its new width.
const rowsOf = (page) => page.evaluate(async () => {
  await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
  const rows = new Map();
  for (const el of document.querySelectorAll('.tile')) {
    if (el.hidden) continue;
    const r = el.getBoundingClientRect();
    const top = Math.round(r.top + scrollY);
    if (!rows.has(top)) rows.set(top, []);
    rows.get(top).push(Math.round(r.left));
  }
  const lines = [...rows.entries()].sort((a, b) => a[0] - b[0]).map(([, lefts]) => lefts);
  const columns = Math.max(...lines.map((l) => l.length));
  const whole = lines.slice(0, -1).every((l) => l.length === columns)
    && lines.every((l) => l[0] === lines[0][0]);
  return { whole, columns, rows: lines.length };
});

test('a tile far off screen shows its latest report once scrolled to; rows stay whole at any width', async () => {
  for (let i = 0; i < 119; i++) await server.report(report(`row-${String(i).padStart(3, '0')}`, { cpu_percent: 1 }));
  await stored(server, report('row-119', { cpu_percent: 1 }));
  const page = await cleanPage(server.url, { viewport: { width: 375, height: 740 } });
  // The other tests' agents stay in the page, hidden between these.
  await page.fill('#search', 'row-');
  await waitFor(async () => (await page.locator('#shown-count').innerText()).startsWith('120 of'), { what: '120 shown' });
  await server.report(report('row-119', { cpu_percent: 77 }));
  // An event after it, on screen: once drawn, the one before has come too.
  await server.report(report('row-000', { cpu_percent: 55 }));
  await waitFor(async () => (await text(tile(page, 'row-000'))).includes('CPU 55.0 %'), { what: 'first tile live' });
  await tile(page, 'row-119').scrollIntoViewIfNeeded();
  await waitFor(async () => (await text(tile(page, 'row-119'))).includes('CPU 77.0 %'), { what: 'last tile drawn when scrolled to' });

  const seen = [];
  for (const width of [1280, 700, 375]) {
    await page.setViewportSize({ width, height: 800 });
    await waitFor(async () => {
      const r = await rowsOf(page);
      if (!r.whole || r.rows !== Math.ceil(120 / r.columns) || r.columns === seen[seen.length - 1]) return false;
      seen.push(r.columns);
      return true;
    }, { what: `whole rows at ${width} px` });
  }
  assert.equal(seen[0] > seen[1] && seen[1] > seen[2] && seen[2] === 1, true, `columns ${seen}`);
  await page.click('#view-list');
  await page.setViewportSize({ width: 1280, height: 800 });
  await waitFor(async () => (await rowsOf(page)).whole && (await rowsOf(page)).rows === 40, { what: 'whole list rows of 3' });
  await page.click('#view-list');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('search, filter, sort, the compact list and a link to one agent', async () => {
  const odd = 'odd box ä#1?%';
  await server.report(report('web-01', { ip: '192.0.2.51', version: '2.0.0', cpu_percent: 80 }));
  await server.report(report('db-01', { ip: '192.0.2.52', version: '1.9.0', cpu_percent: 20 }));
  await server.report(report(odd, { ip: '192.0.2.53', version: '1.9.0', cpu_percent: 50 }));
  for (let i = 0; i < 64; i++) await server.report(report(`fleet-${String(i).padStart(2, '0')}`, { cpu_percent: 1 }));
  await stored(server, report('fleet-last', { cpu_percent: 1 }));
  const page = await cleanPage(server.url);
  await tile(page, 'fleet-63').waitFor();
  const visible = async () => (await page.locator('.tile:visible').evaluateAll((els) => els.map((e) => e.dataset.agent)));

  // "/" focuses the search; name, address and version are searched.
  await page.locator('body').press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  for (const [q, want] of [['DB-0', ['db-01']], ['192.0.2.53', [odd]], ['2.0.0', ['web-01']]]) {
    await page.fill('#search', q);
    await waitFor(async () => JSON.stringify(await visible()) === JSON.stringify(want), { what: `search ${q}` });
  }
  assert.match(await page.locator('#shown-count').innerText(), /^1 of \d+ agents shown$/);
  assert.equal(new URL(page.url()).searchParams.get('q'), '2.0.0');
  // Kept in the URL over a reload.
  await page.reload();
  await waitFor(async () => JSON.stringify(await visible()) === '["web-01"]', { what: 'search kept' });
  assert.equal(await page.inputValue('#search'), '2.0.0');

  // Sorted by CPU, highest first.
  await page.fill('#search', '192.0.2.5');
  await page.selectOption('#sort', 'cpu');
  await waitFor(async () => JSON.stringify(await visible()) === JSON.stringify(['web-01', odd, 'db-01']), { what: 'cpu order' });
  await page.selectOption('#state-filter', 'offline');
  await waitFor(async () => (await visible()).length === 0, { what: 'no offline agent' });
  await page.selectOption('#state-filter', 'online');
  await page.fill('#search', '');
  await page.selectOption('#sort', 'name');

  // The compact list: 60 agents on a desktop screen, 20 on a phone; kept in local storage.
  await page.click('#view-list');
  assert.equal(await page.getAttribute('#view-list', 'aria-pressed'), 'true');
  const onScreen = (p) => p.evaluate(() => [...document.querySelectorAll('.tile')].filter((el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
  }).length);
  assert.ok(await onScreen(page) >= 60, `${await onScreen(page)} on a desktop`);
  const phone = await openPage(browser.context, server.url, { viewport: { width: 375, height: 740 } });
  await tile(phone, 'fleet-63').waitFor({ state: 'attached' });
  assert.ok(await phone.evaluate(() => document.querySelector('#tiles').classList.contains('list')));
  assert.ok(await onScreen(phone) >= 20, `${await onScreen(phone)} on a phone`);
  assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
  await phone.click('#view-list');
  await phone.close();

  // A link that opens one agent's pop-up; the pop-up puts it in the URL.
  await tile(page, 'db-01').click();
  await page.locator('#detail[open]').waitFor();
  assert.equal(new URL(page.url()).hash, '#agent=db-01');
  await page.keyboard.press('Escape');
  await waitFor(() => new URL(page.url()).hash === '', { what: 'link gone with the pop-up' });
  const link = new URL(server.url);
  link.hash = `agent=${encodeURIComponent(odd)}`;
  const linked = await openPage(browser.context, link.href);
  await linked.locator('#detail[open]').waitFor();
  assert.equal(await linked.locator('#detail .detail-title').innerText(), odd);
  assert.deepEqual([...page.errors, ...linked.errors], []);
  await linked.close();
  await page.close();
});

// The serious and critical violations only: the page's own bar.
async function seriousViolations(page, what) {
  const found = await axeViolations(page, what);
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

test('no serious or critical accessibility violation in either scheme; tiles name their figures', async () => {
  await server.report(report('hot-disk', { hdd_used: 90, hdd_free: 10, cpu_percent: 95 }));
  await stored(server, report('a11y'));
  const page = await cleanPage(server.url);
  await tile(page, 'a11y').waitFor();
  // The tile's button is named with its state and described by its figures.
  const open = tile(page, 'a11y').locator('button.open');
  const figures = page.locator(`#${await open.getAttribute('aria-describedby')}`);
  await waitFor(async () => /CPU 12\.5 % Memory 2\.0 GiB \/ 4\.0 GiB Disk 100 GiB \/ 500 GiB/.test(await text(figures)), { what: 'figures' });
  assert.equal(await open.getAttribute('aria-label'), 'a11y, online');
  assert.equal(await page.locator('.tile[role]').count(), 0);
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.selectOption('#state-filter', 'all');
    found.push(...await seriousViolations(page, `${scheme} main`));
    await open.click();
    await page.locator('#detail[open]').waitFor();
    await waitFor(async () => (await page.locator('#detail .chart').count()) === 6, { what: 'charts' });
    found.push(...await seriousViolations(page, `${scheme} pop-up`));
    await page.keyboard.press('Escape');
    // Focus goes back to the tile that opened the pop-up.
    assert.equal(await page.evaluate(() => document.activeElement.closest('.tile')?.dataset.agent), 'a11y');
    await page.click('#open-settings');
    await page.locator('#settings[open]').waitFor();
    found.push(...await seriousViolations(page, `${scheme} settings`));
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(found, []);

  // The manual switch beats the system's scheme and is kept.
  await page.emulateMedia({ colorScheme: 'light' });
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await bg();
  await page.selectOption('#theme', 'dark');
  assert.notEqual(await bg(), light);
  found.push(...await seriousViolations(page, 'forced dark main'));
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.selectOption('#theme', '');
  assert.deepEqual(found, []);
  await page.close();
});

test('names wrap between their parts, focus moves on after a delete, a deleted agent that reports again is told', async () => {
  const long = 'storage-array-controller-01.basement-rack.home.example.org';
  await server.report(report(long));
  await stored(server, report('del-a'));
  await stored(server, report('del-b'));
  const page = await cleanPage(server.url, { viewport: { width: 375, height: 740 } });
  const host = tile(page, long).locator('.host');
  await host.waitFor();
  assert.ok(await host.locator('wbr').count() >= 5);
  const lineHeight = await host.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
  assert.ok((await host.boundingBox()).height <= 2 * lineHeight + 1, 'two lines at most');

  await page.setViewportSize({ width: 1280, height: 800 });
  await tile(page, 'del-a').click();
  const dlg = page.locator('#detail');
  await dlg.locator('button:has-text("Delete agent")').click();
  await dlg.locator('[data-action="confirm-delete"]').click();
  await waitFor(async () => (await tile(page, 'del-a').count()) === 0, { what: 'tile removed' });
  assert.equal(await page.evaluate(() => document.activeElement.closest('.tile')?.dataset.agent), 'del-b');
  await server.report(report('del-a'));
  await waitFor(async () => /del-a was deleted but reports again/.test(await page.locator('#notices').innerText()), { what: 'came-back notice' });
  await tile(page, 'del-a').waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('after a cancelled sign-in the page says why it shows no agent', async () => {
  const srv = await Server.start({ env: { ADMIN_TOKEN: 'admin-token-0123456789abcdef', READ_TOKEN: 'read-token-0123456789abcdef' } });
  try {
    const page = await browser.context.newPage();
    await page.goto(srv.url);
    await page.locator('#signin[open]').waitFor();
    await page.click('#signin button:has-text("Cancel")');
    await waitFor(async () => /Sign-in cancelled/.test(await page.locator('#empty').innerText()), { what: 'cancel message' });
    assert.doesNotMatch(await page.locator('#empty').innerText(), /No agent has reported yet/);
    assert.equal(await page.locator('#retry-signin').isVisible(), true);
    await page.close();
  } finally {
    await srv.close();
  }
});
