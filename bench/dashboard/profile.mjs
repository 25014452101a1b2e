#!/usr/bin/env node
// Where the dashboard's main thread spends its time: a Chromium trace of the page with N
// agents, taken over three phases (the first load until every tile is filled, a steady
// phase under live reports, and scrolling under them), summed per trace event name as self
// time on the renderer's main thread. For finding what to fix; run.mjs gives the figures.
// Usage (from the repository root, after `cd web && npm run build`):
//   node bench/dashboard/profile.mjs [--agents 5000] [--interval 5] [--seconds 10] [--top 25]
//     [--server PATH] [--save DIR]   (DIR: the raw traces, for chrome://tracing)
//   node bench/dashboard/profile.mjs --read DIR   (the summary of traces kept before)
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, sleep } from '../../web/test/harness.mjs';
import { arg, scrollFrames, startFleet } from './fleet.mjs';

const agents = Number(arg('agents', 5000));
const interval = Math.max(1, Number(arg('interval', 5)));
const seconds = Number(arg('seconds', 10));
const top = Number(arg('top', 25));
const save = arg('save', '');
// --read DIR summarises the traces an earlier --save DIR kept, and runs nothing.
const readDir = arg('read', '');

if (readDir) {
  for (const what of ['load', 'steady', 'scroll']) {
    summarise(what, JSON.parse(readFileSync(join(readDir, `${what}.json`), 'utf8')).traceEvents);
  }
  process.exit(0);
}

const fleet = await startFleet(agents);
const { server } = fleet;

const browser = await launchBrowser();
const page = await browser.context.newPage();
const cdp = await page.context().newCDPSession(page);

async function trace(what, during) {
  const chunks = [];
  const onData = (d) => chunks.push(...d.value);
  cdp.on('Tracing.dataCollected', onData);
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink', 'loading'] },
  });
  await during();
  const done = new Promise((res) => cdp.once('Tracing.tracingComplete', res));
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', onData);
  if (save) {
    mkdirSync(save, { recursive: true });
    writeFileSync(join(save, `${what}.json`), JSON.stringify({ traceEvents: chunks }));
  }
  summarise(what, chunks);
}

// Self time per event name on the renderer's main thread: complete events ("X") and begin/end
// pairs, nested by time, each child's time taken from its parent.
function summarise(what, events) {
  // The page's main thread: of the renderers' main threads, the busiest.
  const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const busyOf = (m) => events.reduce((n, e) => n + (e.pid === m.pid && e.tid === m.tid && e.ph === 'X' ? e.dur || 0 : 0), 0);
  const pick = mains.map((m) => [m, busyOf(m)]).sort((a, b) => b[1] - a[1])[0]?.[0];
  const spans = [];
  const open = new Map();
  for (const e of events) {
    if (!pick || e.pid !== pick.pid || e.tid !== pick.tid) continue;
    if (e.ph === 'X' && e.dur !== undefined) spans.push({ name: e.name, ts: e.ts, end: e.ts + e.dur });
    else if (e.ph === 'B') {
      if (!open.has(e.name)) open.set(e.name, []);
      open.get(e.name).push(e.ts);
    } else if (e.ph === 'E' && open.get(e.name)?.length) spans.push({ name: e.name, ts: open.get(e.name).pop(), end: e.ts });
  }
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const self = new Map();
  const total = new Map();
  const stack = [];
  let busy = 0;
  for (const s of spans) {
    while (stack.length && stack[stack.length - 1].end <= s.ts) stack.pop();
    const parent = stack[stack.length - 1];
    const d = s.end - s.ts;
    if (parent) self.set(parent.name, (self.get(parent.name) || 0) - d);
    else busy += d;
    self.set(s.name, (self.get(s.name) || 0) + d);
    total.set(s.name, (total.get(s.name) || 0) + d);
    stack.push(s);
  }
  const t0 = spans[0]?.ts ?? 0;
  const t1 = spans.reduce((m, s) => Math.max(m, s.end), t0);
  console.log(`\n== ${what}: ${((t1 - t0) / 1000).toFixed(0)} ms traced, main thread busy ${(busy / 1000).toFixed(0)} ms`);
  const rows = [...self].sort((a, b) => b[1] - a[1]).slice(0, top);
  for (const [name, us] of rows) {
    console.log(`${(us / 1000).toFixed(1).padStart(9)} ms self ${(total.get(name) / 1000).toFixed(1).padStart(9)} ms total  ${name}`);
  }
}

await trace('load', async () => {
  await page.goto(server.url);
  await page.waitForFunction(() => performance.getEntriesByName('tiles-filled').length > 0, null, { timeout: 120000 });
  console.log('marks', JSON.stringify(await page.evaluate(() => performance.getEntriesByType('mark').map((m) => [m.name, Math.round(m.startTime)]))));
});
const stopLoad = fleet.load(interval);
await sleep(3000);
await trace('steady', () => sleep(seconds * 1000));
await trace('scroll', () => scrollFrames(page, Math.min(8000, seconds * 1000)));
await stopLoad();
await browser.close();
await fleet.close();
