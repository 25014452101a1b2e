// The fuller host picture in real Chromium against the real server binary: the tile's
// busiest disk and total traffic, and the pop-up's disks, interfaces and containers tables.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, openPage, report, tile, waitFor } from './harness.mjs';

let server;
let browser;

const GiB = 1024 ** 3;

function hostReport(hostname, step) {
  return report(hostname, {
    load: { load1: 0.5, load5: 0.25, load15: 0.125 },
    swap: { used: GiB, total: 4 * GiB },
    disks: [
      { mountpoint: '/', device: '/dev/sda1', fstype: 'ext4', used: 20 * GiB, free: 80 * GiB, total: 100 * GiB },
      { mountpoint: '/srv', device: '/dev/sdb1', fstype: 'xfs', used: 90 * GiB, free: 10 * GiB, total: 100 * GiB },
      { mountpoint: '/boot', device: '/dev/sda2', fstype: 'vfat', used: GiB / 4, free: GiB / 4, total: GiB / 2 },
    ],
    interfaces: [{ name: 'eth0', rx: 1000 + step * 10240, tx: 500 }, { name: 'wg0', rx: 0, tx: step * 2048 }],
    devices: [{ name: 'sda', read: step * 4096, written: step * 8192 }],
    containers: [
      { id: 'aaaaaaaaaaaa', name: 'web', runtime: 'docker', cpu_percent: 12.5, memory_used: 64 * 1024 ** 2 },
      { id: 'bbbbbbbbbbbb', name: 'db', runtime: 'docker', cpu_percent: 40, memory_used: 16 * 1024 ** 2 },
      { id: 'cgroup-z', name: '', runtime: '', memory_used: 512 * 1024 ** 2 },
    ],
  });
}

const rowsText = (loc) => loc.evaluateAll((trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, ' ').trim()));

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test('the tile shows the busiest disk and the pop-up the disks and containers tables', async () => {
  await server.report(hostReport('hosty', 0));
  await waitFor(async () => ((await server.json('/api/agents')) || []).some((a) => a.id === 'hosty'), { what: 'agent stored' });
  const page = await openPage(browser.context, server.url);
  await server.report(hostReport('hosty', 1));
  const t = tile(page, 'hosty');
  // The disk bar is the fullest disk's, named by its mountpoint; the tile keeps its rows.
  await waitFor(async () => (await t.innerText()).includes('/srv 90.0 GiB'), { what: 'busiest disk on the tile' });
  assert.equal(await t.locator('[aria-valuenow="90"]').count(), 1);

  await t.click();
  const dlg = page.locator('#detail');
  const disks = dlg.locator('table.disks tbody tr');
  await waitFor(async () => (await disks.count()) === 3, { what: 'disks table' });
  assert.deepEqual(await rowsText(disks), [
    '/ /dev/sda1 ext4 20.0 GiB 100 GiB 20 %',
    '/srv /dev/sdb1 xfs 90.0 GiB 100 GiB 90 %',
    '/boot /dev/sda2 vfat 256 MiB 512 MiB 50 %',
  ].map((s) => s.replace(/\s+/g, ' ')));
  assert.equal(await dlg.locator('tr[data-mountpoint="/srv"] [role="progressbar"]').getAttribute('aria-valuenow'), '90');

  // Containers by CPU first (the nameless one by its id, without figures, last), then by
  // memory, then by name.
  const names = () => dlg.locator('table.containers tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.container));
  await waitFor(async () => (await names()).length === 3, { what: 'containers table' });
  assert.deepEqual(await names(), ['db', 'web', 'cgroup-z']);
  assert.equal(await dlg.locator('th:has(button[data-sort="cpu"])').getAttribute('aria-sort'), 'descending');
  await dlg.locator('button[data-sort="memory"]').click();
  assert.deepEqual(await names(), ['cgroup-z', 'web', 'db']);
  await dlg.locator('button[data-sort="name"]').click();
  assert.deepEqual(await names(), ['cgroup-z', 'db', 'web']);
  assert.equal(await dlg.locator('th:has(button[data-sort="name"])').getAttribute('aria-sort'), 'ascending');
  // A live report keeps the chosen order and fills the interface rates.
  await server.report(hostReport('hosty', 2));
  await waitFor(async () => !(await dlg.locator('table.interfaces').innerText()).includes('measuring'), { what: 'interface rates' });
  assert.deepEqual(await names(), ['cgroup-z', 'db', 'web']);
  await dlg.locator('tr[data-container="web"]').click();
  assert.equal(await dlg.locator('tr.chosen').getAttribute('data-container'), 'web');
  assert.equal(await dlg.locator('.host-charts .uplot').count(), 4);
  assert.deepEqual(page.errors, []);
});

test('an agent without the host picture shows none of it', async () => {
  await server.report(report('plainy'));
  await waitFor(async () => ((await server.json('/api/agents')) || []).some((a) => a.id === 'plainy'), { what: 'agent stored' });
  const page = await openPage(browser.context, server.url);
  await server.report(report('plainy'));
  const t = tile(page, 'plainy');
  await waitFor(async () => (await t.innerText()).includes('100 GiB / 500 GiB'), { what: 'plain disk figure' });
  await t.click();
  await page.locator('#detail[open]').waitFor();
  assert.equal(await page.locator('#detail .host-detail').isHidden(), true);
  assert.deepEqual(page.errors, []);
});
