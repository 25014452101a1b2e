// The dashboard in real Chromium against the real server binary, fed by real UDP reports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import {
  Mosquitto, Server, distDir, launchBrowser, openPage, report, tile, waitFor, sleep,
} from './harness.mjs';
import { solidPNG } from './png.mjs';

let broker;
let server;
let stale; // a second server whose one agent the first offline sweep (60 s after start) marks
let stalePage;
let browser;

const GiB = 1024 ** 3;

async function reportAndWait(srv, m) {
  await srv.report(m);
  await waitFor(async () => {
    const list = await srv.json('/api/agents');
    return (list || []).some((a) => a.id === m.hostname);
  }, { timeoutMs: 5000, what: `agent ${m.hostname} stored` });
}

async function text(locator) {
  return (await locator.innerText()).replace(/\s+/g, ' ').trim();
}

async function openSettings(page) {
  await page.click('#open-settings');
  await page.waitForSelector('#settings[open]');
}

before(async () => {
  broker = await Mosquitto.start();
  [server, stale] = await Promise.all([Server.start({ mqttPort: broker.port }), Server.start()]);
  await reportAndWait(stale, report('stale-box'));
  browser = await launchBrowser();
  stalePage = await openPage(browser.context, stale.url);
  await tile(stalePage, 'stale-box').waitFor();
});

after(async () => {
  await browser?.close();
  await Promise.all([server?.close(), stale?.close(), broker?.stop()]);
});

test('tiles show the reported figures with units, after a reload too', async () => {
  await reportAndWait(server, report('alpha'));
  await reportAndWait(server, report('beta', { cpu_percent: 3, memory_used: 512 * 1024 ** 2, hdd_used: 1.5 * 1024 ** 4, hdd_total: 2 * 1024 ** 4, uptime: 59, smart: null, temperature: null, network_rx: null, network_tx: null }));
  const page = await openPage(browser.context, server.url);
  // Live figures: the next report of each agent fills every field of its tile.
  await server.report(report('alpha'));
  await server.report(report('beta', { cpu_percent: 3, memory_used: 512 * 1024 ** 2, hdd_used: 1.5 * 1024 ** 4, hdd_total: 2 * 1024 ** 4, uptime: 59, smart: null, temperature: null, network_rx: null, network_tx: null }));
  const a = tile(page, 'alpha');
  // The tile may first be drawn from the stored history, whose one row gives no network
  // rate yet: wait for the live report's figures, which come together with the rate.
  await waitFor(async () => {
    const t = await text(a);
    return t.includes('Uptime') && t.includes('Disk health') && !t.includes('measuring');
  }, { what: 'alpha live figures' });
  const at = await text(a);
  for (const want of ['alpha', '192.0.2.10', 'v1.2.3', 'online', 'CPU 12.5 %', 'Memory 2.0 GiB / 4.0 GiB',
    'Disk 100 GiB / 500 GiB', 'Uptime 3 d 4 h', 'Temperature 45.5 °C', 'Network ↓ 0 B/s ↑ 0 B/s', 'Disk health passed']) {
    assert.ok(at.includes(want), `alpha tile lacks "${want}": ${at}`);
  }
  assert.match(at, /Last seen \d+ s ago/);
  const b = tile(page, 'beta');
  await waitFor(async () => (await text(b)).includes('Uptime 59 s'), { what: 'beta live figures' });
  const bt = await text(b);
  for (const want of ['CPU 3.0 %', 'Memory 512 MiB / 4.0 GiB', 'Disk 1.5 TiB / 2.0 TiB']) {
    assert.ok(bt.includes(want), `beta tile lacks "${want}": ${bt}`);
  }
  for (const absent of ['Temperature', 'Network', 'Disk health']) {
    assert.ok(!bt.includes(absent), `beta tile shows "${absent}" without a figure: ${bt}`);
  }
  // The memory bar is drawn at the used share.
  const w = await a.locator('.metric').nth(1).locator('.track').getAttribute('aria-valuenow');
  assert.equal(w, '50');

  // A reload fills the tiles from the stored history, before any new report.
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await waitFor(async () => (await text(tile(page, 'alpha'))).includes('Memory 2.0 GiB / 4.0 GiB'), { what: 'tile from history' });
  assert.ok((await text(tile(page, 'alpha'))).includes('CPU 12.5 %'));

  // "Last seen" counts up once a second without any event.
  const seen = tile(page, 'beta').locator('.seen');
  const first = await seen.innerText();
  await waitFor(async () => (await seen.innerText()) !== first, { timeoutMs: 3000, what: 'last seen ticking' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a report changes its tile live and a new agent gets a tile, without a reload', async () => {
  await reportAndWait(server, report('gamma', { cpu_percent: 10 }));
  const page = await openPage(browser.context, server.url);
  await page.evaluate(() => { window.notReloaded = true; });
  await server.report(report('gamma', { cpu_percent: 42.25 }));
  await waitFor(async () => (await text(tile(page, 'gamma'))).includes('CPU 42.3 %'), { what: 'live cpu' });
  await server.report(report('newcomer', { memory_used: 3 * GiB }));
  await waitFor(async () => (await text(tile(page, 'newcomer'))).includes('Memory 3.0 GiB / 4.0 GiB'), { what: 'new tile' });
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();
});

test('threshold colours follow the settings, changed in the settings page', async () => {
  const page = await openPage(browser.context, server.url);
  // The disk share is df's: used / (used + free), blocks kept for root not counted as room.
  await server.report(report('hot', { cpu_percent: 55, hdd_used: 30 * GiB, hdd_free: 60 * GiB, hdd_total: 100 * GiB }));
  const t = tile(page, 'hot');
  await t.waitFor();
  const cpuLevel = () => t.locator('.metric').nth(0).getAttribute('data-level');
  const diskLevel = () => t.locator('.metric').nth(2).getAttribute('data-level');
  await waitFor(async () => (await cpuLevel()) === 'ok', { what: 'cpu ok at 55 under defaults' });
  assert.equal(await diskLevel(), 'ok');
  assert.equal(await t.locator('.metric').nth(2).locator('.track').getAttribute('aria-valuenow'), '33');

  await openSettings(page);
  await page.fill('#set-warn_cpu', '50');
  await page.fill('#set-err_cpu', '60');
  await page.fill('#set-warn_disk', '25');
  await page.click('#settings button[type="submit"]');
  await page.waitForSelector('#settings .form-msg.ok');
  await page.click('#settings button:has-text("Close")');
  // Applied at once, without a reload.
  await waitFor(async () => (await cpuLevel()) === 'warn', { what: 'cpu warn' });
  assert.equal(await diskLevel(), 'warn');
  const warnColour = await t.locator('.metric').nth(0).locator('.fill').evaluate((el) => getComputedStyle(el).backgroundColor);
  await server.report(report('hot', { cpu_percent: 61, hdd_used: 10 * GiB, hdd_free: 90 * GiB, hdd_total: 100 * GiB }));
  await waitFor(async () => (await cpuLevel()) === 'err', { what: 'cpu err' });
  assert.equal(await diskLevel(), 'ok');
  const errColour = await t.locator('.metric').nth(0).locator('.fill').evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.notEqual(warnColour, errColour);
  const stored = await server.json('/api/config');
  assert.equal(stored.warn_cpu, 50);
  assert.equal(stored.err_cpu, 60);
  assert.equal(stored.warn_disk, 25);
  await page.close();
});

// TALLOWMARCH_SCREENSHOT=path keeps the picture (docs/dashboard.png is made this way).
test('a screenshot of the dashboard with a few agents', async () => {
  const target = process.env.TALLOWMARCH_SCREENSHOT;
  const page = await openPage(browser.context, server.url, { viewport: { width: 1280, height: 720 } });
  await server.report(report('nas', { ip: '192.0.2.20', cpu_percent: 8.4, hdd_used: Math.round(3.3 * 1024 ** 4), hdd_total: 4 * 1024 ** 4, uptime: 41 * 86400 + 7200 }));
  await server.report(report('pi-kitchen', { ip: '192.0.2.31', version: '1.2.2', cpu_percent: 23.7, memory_used: 610 * 1024 ** 2, memory_total: 1024 ** 3, hdd_used: 9 * GiB, hdd_total: 29 * GiB, temperature: 61.2, smart: null }));
  await tile(page, 'nas').waitFor();
  await tile(page, 'pi-kitchen').waitFor();
  // The header bar shows the server machine's load from its first "server_stats" event.
  await page.waitForSelector('#server-stats:not([hidden])', { timeout: 8000 });
  assert.match(await page.locator('#server-stats').innerText(), /^Server CPU \d+\.\d % · memory .+iB \/ .+iB$/);
  if (target) mkdirSync(dirname(target), { recursive: true });
  const shot = await page.screenshot({ path: target || undefined });
  assert.ok(shot.length > 1000);
  // The compact list on the desktop, and both views on a phone (dashboard-list.png, ...).
  const beside = (suffix) => (target ? target.replace(/(\.png)?$/, `-${suffix}.png`) : undefined);
  await page.click('#view-list');
  assert.ok((await page.screenshot({ path: beside('list') })).length > 1000);
  const phone = await openPage(browser.context, server.url, { viewport: { width: 390, height: 844 } });
  await tile(phone, 'nas').waitFor();
  assert.ok((await phone.screenshot({ path: beside('phone-list') })).length > 1000);
  await phone.click('#view-list');
  await tile(phone, 'nas').waitFor();
  assert.ok((await phone.screenshot({ path: beside('phone') })).length > 1000);
  await phone.close();
  await page.close();
});

test('the settings page round-trips every field and shows the refusal of retention 0', async () => {
  const page = await openPage(browser.context, server.url);
  const want = {
    tile_min_width: 260, font_size: 15, warn_cpu: 61, err_cpu: 91, warn_disk: 81, retention_days: 12,
    chart_duration_min: 45, hide_offline: true, notifications: false, popup_detail_w: 700, popup_detail_h: 640,
  };
  await openSettings(page);
  for (const [k, v] of Object.entries(want)) {
    if (typeof v === 'boolean') await page.setChecked(`#set-${k}`, v);
    else await page.fill(`#set-${k}`, String(v));
  }
  await page.click('#settings button[type="submit"]');
  await page.waitForSelector('#settings .form-msg.ok');
  assert.deepEqual(await server.json('/api/config'), want);
  // The new display settings are in force at once.
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '15px');
  const minWidth = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--tile-min').trim());
  assert.equal(minWidth, '260px');

  // A fresh page shows the stored values in the form.
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await openSettings(page);
  for (const [k, v] of Object.entries(want)) {
    if (typeof v === 'boolean') assert.equal(await page.isChecked(`#set-${k}`), v, k);
    else assert.equal(await page.inputValue(`#set-${k}`), String(v), k);
  }
  // Limits are shown beside the inputs.
  assert.match(await text(page.locator('#settings')), /%\s*\(0–100\)/);

  // Retention 0: the server's own refusal text is shown, and nothing changes.
  const refusal = (await (await server.api('/api/config', { method: 'PUT', body: JSON.stringify({ ...want, retention_days: 0 }) })).text()).trim();
  assert.ok(refusal.length > 0);
  await page.fill('#set-retention_days', '0');
  await page.click('#settings button[type="submit"]');
  await page.waitForSelector('#settings .form-msg.error');
  assert.ok((await text(page.locator('#settings .form-msg'))).includes(refusal));
  assert.deepEqual(await server.json('/api/config'), want);

  // A display value outside its limits is refused before it is sent.
  await page.fill('#set-retention_days', '12');
  await page.fill('#set-font_size', '2');
  await page.click('#settings button[type="submit"]');
  await page.waitForSelector('#settings .form-msg.error');
  assert.match(await text(page.locator('#settings .form-msg')), /Font size/);
  assert.equal((await server.json('/api/config')).font_size, 15);

  // Back to the defaults for the tests after this one.
  const defaults = { ...want, tile_min_width: 220, font_size: 13, warn_cpu: 70, err_cpu: 85, warn_disk: 75, retention_days: 30, chart_duration_min: 30, hide_offline: false, notifications: true, popup_detail_w: 560, popup_detail_h: 600 };
  assert.equal((await server.api('/api/config', { method: 'PUT', body: JSON.stringify(defaults) })).status, 204);
  await page.close();
});

test('the agent editor stores the settings and they reach the agent over MQTT', async () => {
  await reportAndWait(server, report('editme'));
  const page = await openPage(browser.context, server.url);
  await tile(page, 'editme').click();
  const dlg = page.locator('#detail');
  await dlg.locator('[name="metrics.network.mqtt"]').waitFor();
  // The form first shows the default record.
  await waitFor(async () => (await dlg.locator('[name="metrics.cpu.udp"]').isChecked()), { what: 'config loaded' });
  const sub = await broker.subscribeOnce('tallowmarch/agents/editme/config');
  await dlg.locator('[name="metrics.cpu.udp"]').setChecked(false);
  await dlg.locator('[name="metrics.network.mqtt"]').setChecked(true);
  await dlg.locator('[name="metrics.smart.mqtt"]').setChecked(true);
  await dlg.locator('[name="mqtt.enabled"]').setChecked(true);
  await dlg.locator('[name="mqtt.host"]').fill('broker.lan');
  await dlg.locator('[name="mqtt.port"]').fill('1884');
  await dlg.locator('[name="mqtt.topic_base"]').fill('lab/agents');
  await dlg.locator('[name="mqtt.auto_discovery"]').setChecked(true);
  await dlg.locator('[name="mqtt.last_will"]').setChecked(true);
  await dlg.locator('.agent-config button[type="submit"]').click();
  await dlg.locator('.agent-config .form-msg.ok').waitFor();
  const expected = {
    metrics: {
      cpu: { udp: false, mqtt: false }, memory: { udp: true, mqtt: false }, disk: { udp: true, mqtt: false },
      network: { udp: false, mqtt: true }, uptime: { udp: true, mqtt: false }, temperature: { udp: false, mqtt: false },
      smart: { udp: true, mqtt: true },
    },
    protocols: {
      udp: { enabled: true },
      mqtt: { enabled: true, host: 'broker.lan', port: 1884, topic_base: 'lab/agents', auto_discovery: true, birth_message: false, last_will: true },
    },
  };
  assert.deepEqual(await server.json('/api/agents/editme/config'), expected);
  assert.deepEqual(JSON.parse(await sub.message), expected);

  // A port out of range is refused in the form and nothing is sent.
  await dlg.locator('[name="mqtt.port"]').fill('70000');
  await dlg.locator('.agent-config button[type="submit"]').click();
  await dlg.locator('.agent-config .form-msg.error').waitFor();
  assert.equal((await server.json('/api/agents/editme/config')).protocols.mqtt.port, 1884);

  // Reopening the pop-up shows what was stored.
  await page.keyboard.press('Escape');
  await tile(page, 'editme').locator('button.open').focus();
  await page.keyboard.press('Enter');
  await waitFor(async () => (await dlg.locator('[name="mqtt.host"]').inputValue()) === 'broker.lan', { what: 'stored config shown' });
  assert.equal(await dlg.locator('[name="metrics.cpu.udp"]').isChecked(), false);
  await page.close();
});

test('an icon upload shows the new icon at once, a bad file shows the refusal', async () => {
  await reportAndWait(server, report('iconic'));
  const page = await openPage(browser.context, server.url);
  const t = tile(page, 'iconic');
  await t.waitFor();
  assert.equal(await t.locator('img.icon').isHidden(), true, 'no icon yet: the placeholder shows');
  assert.equal(await t.locator('.placeholder').isVisible(), true);
  await t.click();
  const dlg = page.locator('#detail');
  const file = dlg.locator('input[type="file"]');
  await file.setInputFiles({ name: 'logo.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>') });
  await dlg.locator('.icon-form button[type="submit"]').click();
  await dlg.locator('.icon-form .form-msg.error').waitFor();
  // The server's refusals in the page's own words.
  assert.equal(await text(dlg.locator('.icon-form .form-msg')), 'Icon refused: SVG drawings are not accepted: choose a PNG, JPEG or WEBP picture.');
  await file.setInputFiles({ name: 'junk.png', mimeType: 'image/png', buffer: Buffer.from('not an image at all') });
  await dlg.locator('.icon-form button[type="submit"]').click();
  await waitFor(async () => /could not read this picture/.test(await text(dlg.locator('.icon-form .form-msg'))), { what: 'invalid image text' });

  await file.setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: solidPNG(300, 150) });
  await dlg.locator('.icon-form button[type="submit"]').click();
  await dlg.locator('.icon-form .form-msg.ok').waitFor();
  await waitFor(async () => (await t.locator('img.icon').evaluate((img) => img.complete && img.naturalWidth)) === 128, { what: 'tile icon 128 px wide' });
  assert.equal(await t.locator('img.icon').isVisible(), true);
  assert.equal(await t.locator('.placeholder').isHidden(), true);
  assert.equal(await dlg.locator('img.icon.big').evaluate((img) => img.naturalHeight), 64);
  await page.close();
});

test('deleting an agent after a confirmation removes its tile and the agent', async () => {
  await reportAndWait(server, report('doomed'));
  const page = await openPage(browser.context, server.url);
  await tile(page, 'doomed').click();
  const dlg = page.locator('#detail');
  await dlg.locator('button:has-text("Delete agent")').click();
  assert.match(await text(dlg.locator('.confirm')), /Delete doomed/);
  assert.ok((await server.json('/api/agents')).some((a) => a.id === 'doomed'), 'nothing deleted before the confirmation');
  await dlg.locator('[data-action="confirm-delete"]').click();
  await waitFor(async () => (await tile(page, 'doomed').count()) === 0, { what: 'tile removed' });
  assert.equal(await page.locator('#detail[open]').count(), 0);
  assert.ok(!(await server.json('/api/agents') || []).some((a) => a.id === 'doomed'));
  await page.close();
});

test('hostile and unusual host names are shown literally and addressed correctly', async () => {
  const hostile = '<img src=x onerror="document.body.dataset.pwned=1">';
  const odd = 'box 50%?#frag éü';
  const page = await openPage(browser.context, server.url);
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await server.report(report(hostile, { version: '<b>bold</b>', ip: '<script>document.body.dataset.pwned=2</script>' }));
  await server.report(report(odd));
  const h = tile(page, hostile);
  await h.waitFor();
  assert.equal(await h.locator('.host').innerText(), hostile);
  assert.match(await h.locator('.addr').innerText(), /<script>.*<\/script> · v<b>bold<\/b>/);
  assert.equal(await page.locator('#tiles img:not(.icon)').count(), 0);
  assert.equal(await page.locator('#tiles script, #tiles b').count(), 0);
  await tile(page, odd).waitFor();
  assert.equal(await tile(page, odd).locator('.host').innerText(), odd);

  // The pop-up of the odd name reaches its own history and settings.
  await tile(page, odd).click();
  const dlg = page.locator('#detail');
  await waitFor(async () => (await dlg.locator('[name="metrics.cpu.udp"]').isChecked()), { what: 'odd config loaded' });
  await waitFor(async () => !/Loading/.test(await text(dlg.locator('.charts').locator('xpath=..'))), { what: 'odd history loaded' });
  assert.doesNotMatch(await text(dlg), /not loaded/);
  const put = dlg.locator('.agent-config button[type="submit"]');
  await dlg.locator('[name="mqtt.host"]').fill('odd.lan');
  await put.click();
  await dlg.locator('.agent-config .form-msg.ok').waitFor();
  const stored = await server.json(`/api/agents/${encodeURIComponent(odd)}/config`);
  assert.equal(stored.protocols.mqtt.host, 'odd.lan');
  assert.equal(await page.locator('#detail .detail-title').innerText(), odd);
  await page.keyboard.press('Escape');

  await sleep(300);
  assert.equal(await page.evaluate(() => document.body.dataset.pwned ?? null), null);
  assert.deepEqual(page.errors, []);
  const origin = new URL(server.url).origin;
  const foreign = requests.filter((u) => !u.startsWith(origin) && !u.startsWith('ws://127.0.0.1'));
  assert.deepEqual(foreign, []);
  const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'self'/);
  await page.close();
});

test('the phone viewport has no horizontal scroll and the pop-up fits it', async () => {
  await reportAndWait(server, report('a-very-long-host-name-that-would-not-fit-on-a-phone-screen.lab.example'));
  const page = await openPage(browser.context, server.url, { viewport: { width: 375, height: 740 } });
  await page.locator('.tile').first().waitFor();
  const scroll = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(await scroll(), 0);
  await page.locator('.tile').first().click();
  await page.locator('#detail[open]').waitFor();
  const box = await page.locator('#detail').boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 375, `pop-up ${JSON.stringify(box)}`);
  assert.ok(box.height <= 740);
  assert.equal(await scroll(), 0);
  await page.keyboard.press('Escape');
  await openSettings(page);
  const sbox = await page.locator('#settings').boundingBox();
  assert.ok(sbox.x >= 0 && sbox.x + sbox.width <= 375, `settings ${JSON.stringify(sbox)}`);
  await page.close();
});

test('a stopped server shows the disconnected banner; the tiles come back on restart', async () => {
  await reportAndWait(server, report('survivor'));
  const page = await openPage(browser.context, server.url);
  await tile(page, 'survivor').waitFor();
  let listLoads = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/agents') listLoads++; });
  await server.stop();
  await page.waitForFunction(() => document.body.dataset.live === 'down', null, { timeout: 10000 });
  assert.match(await page.locator('#conn').innerText(), /Disconnected/);
  await server.launch();
  await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 15000 });
  await waitFor(() => listLoads > 0, { what: 'agent list reloaded' });
  await tile(page, 'survivor').waitFor();
  await server.report(report('survivor', { cpu_percent: 77 }));
  await waitFor(async () => (await text(tile(page, 'survivor'))).includes('CPU 77.0 %'), { what: 'live again' });
  await page.close();
});

test('the first page load stays under 150 KiB of gzipped JavaScript and loads only its own files', async () => {
  const js = readdirSync(distDir).filter((f) => f.endsWith('.js'));
  const total = js.reduce((n, f) => n + gzipSync(readFileSync(join(distDir, f))).length, 0);
  assert.ok(total > 0 && total <= 150 * 1024, `${total} bytes of gzipped JavaScript`);
  const page = await browser.context.newPage();
  const loaded = [];
  page.on('request', (r) => loaded.push(new URL(r.url()).pathname));
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });
  const scripts = loaded.filter((p) => p.endsWith('.js'));
  // The page's script and the live feed's worker.
  assert.deepEqual(scripts, ['/app.js', '/live-worker.js']);
  await page.close();
});

test('where the live feed\'s worker cannot load, the page holds the socket itself', async () => {
  await reportAndWait(server, report('workerless', { cpu_percent: 5 }));
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  let asked = 0;
  await page.route((url) => url.pathname === '/live-worker.js', (route) => {
    asked++;
    return route.fulfill({ status: 404, body: 'gone' });
  });
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });
  assert.equal(asked, 1);
  await server.report(report('workerless', { cpu_percent: 66 }));
  await waitFor(async () => (await text(tile(page, 'workerless'))).includes('CPU 66.0 %'), { what: 'live without the worker' });
  assert.deepEqual(page.errors, []);
  await page.close();
});

const ADMIN = 'admin-token-0123456789abcdef';
const READER = 'read-token-0123456789abcdef';

// A page of a token-guarded server: records the URLs it requests and its console lines,
// neither of which may ever hold a token.
async function guardedPage(srv) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.urls = [];
  page.console = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('request', (r) => page.urls.push(r.url()));
  page.on('console', (m) => page.console.push(m.text()));
  await page.goto(srv.url);
  return page;
}

async function signIn(page, token) {
  await page.locator('#signin[open]').waitFor();
  await page.fill('#signin-token', token);
  await page.click('#signin button[type="submit"]');
}

function assertTokensHidden(page) {
  for (const line of [...page.urls, ...page.console]) {
    for (const t of [ADMIN, READER]) assert.ok(!line.includes(t), `token leaked in "${line}"`);
  }
}

test('with only the admin token, the page reads freely and asks for the token on a change', async () => {
  const srv = await Server.start({ env: { ADMIN_TOKEN: ADMIN } });
  try {
    await reportAndWait(srv, report('open-read'));
    const page = await guardedPage(srv);
    await tile(page, 'open-read').waitFor();
    await page.waitForFunction(() => document.body.dataset.live === 'up');
    assert.equal(await page.locator('#signin[open]').count(), 0);
    assert.equal(await page.locator('#sign-out').isHidden(), true);

    await openSettings(page);
    await page.fill('#set-font_size', '14');
    await page.click('#settings button[type="submit"]');
    await signIn(page, 'not-the-admin-token-at-all');
    await waitFor(async () => /Token refused: unauthorized/.test(await text(page.locator('#signin-msg'))), { what: 'refusal shown' });
    assert.equal((await srv.json('/api/config')).font_size, 13);
    await signIn(page, ADMIN);
    // The refused save went through once the token was accepted.
    await page.waitForSelector('#settings .form-msg.ok');
    assert.equal(await page.locator('#signin[open]').count(), 0);
    assert.equal((await srv.json('/api/config')).font_size, 14);
    assert.equal(await page.locator('#sign-out').isVisible(), true);

    // Kept over a reload: the next change goes through without asking, and /ws takes the offer.
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });
    await openSettings(page);
    await page.fill('#set-font_size', '13');
    await page.click('#settings button[type="submit"]');
    await page.waitForSelector('#settings .form-msg.ok');
    assert.equal((await srv.json('/api/config')).font_size, 13);
    assert.equal(await page.locator('#signin[open]').count(), 0);
    assertTokensHidden(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await srv.close();
  }
});

test('with a read token, the page asks first, then loads and stays live; sign out forgets the token', async () => {
  const srv = await Server.start({ env: { ADMIN_TOKEN: ADMIN, READ_TOKEN: READER } });
  try {
    await reportAndWait(srv, report('guarded', { cpu_percent: 10 }));
    const form = new FormData();
    form.append('icon', new Blob([solidPNG(40, 40)], { type: 'image/png' }), 'g.png');
    const up = await srv.api(`/api/agents/guarded/icon`, { method: 'POST', body: form, headers: { Authorization: `Bearer ${ADMIN}` } });
    assert.ok(up.ok, `icon upload: ${up.status}`);
    const page = await guardedPage(srv);
    await page.locator('#signin[open]').waitFor();
    assert.equal(await page.locator('.tile').count(), 0);
    await signIn(page, 'a-wrong-token-of-some-length');
    await waitFor(async () => /Token refused: unauthorized/.test(await text(page.locator('#signin-msg'))), { what: 'refusal shown' });
    await signIn(page, READER);
    await tile(page, 'guarded').waitFor();
    // The icon, which an <img> alone could not fetch without the token.
    await waitFor(async () => (await tile(page, 'guarded').locator('img.icon').evaluate((img) => img.complete && img.naturalWidth > 0)), { what: 'icon with the token' });
    await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });
    await srv.report(report('guarded', { cpu_percent: 33 }));
    await waitFor(async () => (await text(tile(page, 'guarded'))).includes('CPU 33.0 %'), { what: 'live update with the token' });

    // A change needs the admin token: giving up keeps the read token.
    await openSettings(page);
    await page.click('#settings button[type="submit"]');
    await page.locator('#signin[open]').waitFor();
    await page.click('#signin button:has-text("Cancel")');
    await waitFor(async () => /Not saved: unauthorized/.test(await text(page.locator('#settings .form-msg'))), { what: 'save refused' });
    await page.reload();
    await tile(page, 'guarded').waitFor();
    await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });
    assert.equal(await page.locator('#signin[open]').count(), 0);

    // A stored token the server no longer takes is dropped and the user asked again.
    await page.evaluate(() => localStorage.setItem('tallowmarch.token', 'an-old-token-now-replaced'));
    await page.reload();
    await signIn(page, READER);
    await tile(page, 'guarded').waitFor();

    await page.click('#sign-out');
    await page.locator('#signin[open]').waitFor();
    await page.reload();
    await page.locator('#signin[open]').waitFor();
    assert.equal(await page.locator('.tile').count(), 0);
    assert.equal(await page.locator('#sign-out').isHidden(), true);
    assertTokensHidden(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await srv.close();
  }
});

// Last, so that the first sweep of the second server, 60 s after its start, has come by.
test('an agent marked offline is greyed, notified, and hidden with hide_offline', async () => {
  const t = tile(stalePage, 'stale-box');
  await waitFor(async () => (await t.getAttribute('class')).includes('offline'), { timeoutMs: 90000, stepMs: 500, what: 'status_update' });
  assert.equal(await t.locator('.status').innerText(), 'offline');
  // Told apart by its border, not by a fade that would cost its text its contrast.
  assert.equal(await t.evaluate((el) => getComputedStyle(el).borderTopStyle), 'dashed');
  await waitFor(async () => /stale-box went offline/.test(await stalePage.locator('#notices').innerText()), { what: 'offline notice' });
  await openSettings(stalePage);
  await stalePage.setChecked('#set-hide_offline', true);
  await stalePage.click('#settings button[type="submit"]');
  await stalePage.waitForSelector('#settings .form-msg.ok');
  await stalePage.click('#settings button:has-text("Close")');
  await waitFor(() => t.isHidden(), { what: 'offline tile hidden' });
  assert.equal(await stalePage.locator('#hidden-count').innerText(), '1 offline agent hidden');
  // Back online within the minute: shown again, but no second notice for the same agent.
  await stale.report(report('stale-box'));
  await waitFor(() => t.isVisible(), { what: 'tile back' });
  assert.equal(await stalePage.locator('#hidden-count').isHidden(), true);
  await sleep(300);
  assert.doesNotMatch(await stalePage.locator('#notices').innerText(), /back online/);
  assert.deepEqual(stalePage.errors, []);
});

test('the defaults for new agents are saved and given to every agent from the settings page', async () => {
  await reportAndWait(server, report('defaults-box'));
  const page = await openPage(browser.context, server.url);
  await openSettings(page);
  // The built-in default is shown until one is stored.
  await waitFor(async () => page.isChecked('#def-cpu-udp'), { what: 'defaults loaded' });
  assert.equal(await page.isChecked('#def-network-udp'), false);
  await page.setChecked('#def-network-udp', true);
  await page.setChecked('#def-mqtt-auto_discovery', true);
  await page.click('#defaults-save');
  await waitFor(async () => /Defaults saved/.test(await text(page.locator('#settings .defaults-msg'))), { what: 'saved' });
  const stored = await server.json('/api/agent-defaults');
  assert.equal(stored.stored, true);
  assert.equal(stored.config.metrics.network.udp, true);
  assert.equal(stored.config.protocols.mqtt.auto_discovery, true);
  // An agent without settings of its own now receives them.
  assert.equal((await server.json('/api/agents/defaults-box/config')).metrics.network.udp, true);

  // "Apply to all agents" replaces an agent's own settings, after a confirmation.
  assert.equal((await server.api('/api/agents/defaults-box/config', { method: 'PUT', body: '{}' })).status, 204);
  await page.click('#defaults-apply');
  assert.equal((await server.json('/api/agents/defaults-box/config')).metrics.network.udp, false, 'nothing given before the confirmation');
  await page.click('#settings [data-action="confirm-apply"]');
  await waitFor(async () => /Defaults given to \d+ agents/.test(await text(page.locator('#settings .defaults-msg'))), { what: 'applied' });
  assert.equal((await server.json('/api/agents/defaults-box/config')).metrics.network.udp, true);
  assert.equal((await server.api('/api/agent-defaults', { method: 'DELETE' })).status, 204);
  await page.close();
});
