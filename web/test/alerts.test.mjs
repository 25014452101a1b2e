// The Alerts page in real Chromium against the real server binary: a channel created and
// tested against a webhook receiver on loopback, an override set, and a firing alert's badge
// on its tile and its entry in the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { Server, launchBrowser, openPage, report, tile, waitFor } from './harness.mjs';

let server;
let browser;
let receiver;
const received = []; // the webhook bodies, parsed

before(async () => {
  receiver = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      try {
        received.push({ method: req.method, url: req.url, body: JSON.parse(body) });
      } catch {
        received.push({ method: req.method, url: req.url, body: null });
      }
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((res) => receiver.listen(0, '127.0.0.1', res));
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await new Promise((res) => (receiver ? receiver.close(res) : res()));
});

test('alerts page: channel with a test, an override, a firing alert badged and listed', async () => {
  const GiB = 1024 ** 3;
  await server.report(report('nas', { hdd_used: 60 * GiB, hdd_free: 40 * GiB, hdd_total: 100 * GiB }));
  await waitFor(async () => ((await server.json('/api/agents')) || []).some((a) => a.id === 'nas'),
    { what: 'agent nas stored' });
  const page = await openPage(browser.context, server.url);
  await tile(page, 'nas').waitFor();

  await page.click('#open-alerts');
  await page.waitForSelector('#alerts[open]');
  await page.waitForFunction(() => document.querySelector('#alert-channel-kind').options.length > 0);

  // A webhook channel; its secret URL never shows again.
  const hookURL = `http://127.0.0.1:${receiver.address().port}/hook/s3cret-part`;
  await page.fill('#alert-channel-name', 'phone');
  await page.selectOption('#alert-channel-kind', 'webhook');
  await page.fill('#alert-channel-settings', JSON.stringify({ url: hookURL }));
  await page.click('#alert-channel-add');
  const row = page.locator('.alert-channel', { hasText: 'phone' });
  await row.waitFor();
  assert.ok(!(await page.locator('#alerts').innerText()).includes('s3cret-part'));

  await row.locator('.send-test').click();
  await waitFor(async () => (await row.locator('.test-result').getAttribute('data-outcome')) === 'delivered',
    { what: 'test delivered' });
  await waitFor(() => received.some((r) => r.body?.rule === 'test'), { what: 'test message received' });
  assert.equal(received[0].method, 'POST');
  assert.equal(received[0].url, '/hook/s3cret-part');

  // An override: disk alerts for nas from 50 % on.
  await page.selectOption('#alert-override-agent', 'nas');
  await page.fill('input[name="ov-disk-threshold"]', '50');
  await page.click('#alert-override-save');
  await waitFor(async () => {
    const r = await server.json('/api/alerts/rules/nas');
    return r.override?.disk?.threshold === 50;
  }, { what: 'override stored' });

  // nas at 60 %: the alert fires at once; its tile gets a badge, the list an entry.
  await server.report(report('nas', { hdd_used: 60 * GiB, hdd_free: 40 * GiB, hdd_total: 100 * GiB }));
  const badge = tile(page, 'nas').locator('.badge');
  await badge.waitFor({ state: 'visible', timeout: 15000 });
  assert.equal(await badge.innerText(), 'Alerts');
  await page.locator('#alert-recent li', { hasText: 'nas: disk 60% (threshold 50%)' }).waitFor({ timeout: 10000 });
  await waitFor(() => received.some((r) => r.body?.rule === 'disk' && r.body?.state === 'firing'),
    { what: 'alert received', timeoutMs: 15000 });

  // A reload shows the badge again, from the server's state.
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.live === 'up');
  await tile(page, 'nas').locator('.badge').waitFor({ state: 'visible', timeout: 10000 });
  assert.deepEqual(page.errors, []);
});
