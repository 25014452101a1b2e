// The page's pure helpers: tick steps and texts, counter rates, the silence rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { binarySteps, byteTick, decimalSteps, diskShare } from '../src/format.js';
import { counterRate, ratesOf } from '../src/rates.js';
import { noteReport, silentAfter, stateOf, UNKNOWN_SILENT_SEC } from '../src/state.js';

const GiB = 1024 ** 3;

test('byte ticks step by powers of two and read as whole binary units', () => {
  for (const [v, want] of [[4 * GiB, '4 GiB'], [8 * GiB, '8 GiB'], [512 * 1024 ** 2, '512 MiB'], [1536, '1.5 KiB'], [0, '0 B'], [2 * 1024 ** 4, '2 TiB']]) {
    assert.equal(byteTick(v), want);
  }
  // Every step is a power of two, so a multiple of one within a unit reads whole.
  assert.ok(binarySteps.every((s) => Math.log2(s) % 1 === 0));
  assert.ok(binarySteps.includes(4 * GiB) && !binarySteps.includes(5 * GiB));
  // Decimal steps are 1, 2 and 5 times a power of ten.
  assert.deepEqual(decimalSteps.filter((s) => s >= 1 && s <= 100), [1, 2, 5, 10, 20, 50, 100]);
});

test('the disk share is df\'s used / (used + free), or used / total without free', () => {
  assert.equal(diskShare({ hdd_used: 26, hdd_free: 74, hdd_total: 274 }), 26);
  assert.equal(diskShare({ hdd_used: 25, hdd_total: 100 }), 25);
  assert.equal(diskShare({ hdd_used: 25, hdd_free: null, hdd_total: 100 }), 25);
  assert.equal(diskShare({}), null);
});

test('rates come from counter deltas; a counter that goes back gives no rate', () => {
  assert.equal(counterRate(1000, 3048, 2), 1024);
  assert.equal(counterRate(2 ** 32 - 10, 5, 1), null); // wrapped
  assert.equal(counterRate(5, 10, 0), null);
  const rows = [
    { ts: 0, network_rx: 0, network_tx: 0, uptime: 100 },
    { ts: 10, network_rx: 10240, network_tx: 100, uptime: 110 },
    { ts: 20, network_rx: 50, network_tx: 200, uptime: 5 }, // the agent's host restarted
    { ts: 30, network_rx: 1050, network_tx: 300, uptime: 15 },
  ];
  assert.deepEqual(ratesOf(rows), { rx: [null, 1024, null, 100], tx: [null, 10, null, 10] });
});

test('an agent is silent after three of its intervals, or 30 s when they are unknown', () => {
  const a = { status: 'online', last_seen: 1000 };
  assert.equal(silentAfter(a), UNKNOWN_SILENT_SEC);
  assert.equal(stateOf(a, 1030).state, 'online');
  assert.equal(stateOf(a, 1031).state, 'silent');
  for (const ts of [1000, 1005, 1010, 1015]) noteReport(a, ts);
  a.last_seen = 1015;
  assert.equal(silentAfter(a), 15);
  assert.equal(stateOf(a, 1030).state, 'online');
  assert.deepEqual(stateOf(a, 1031), { state: 'silent', quiet: 16 });
  // A last report stamped after now (the server's clock went back) counts as now.
  assert.deepEqual(stateOf(a, 900), { state: 'online', quiet: 0 });
  assert.equal(stateOf({ ...a, status: 'offline' }, 1016).state, 'offline');
  assert.equal(stateOf({ status: 'offline', last_seen: 0 }, 1016).state, 'offline');
});
