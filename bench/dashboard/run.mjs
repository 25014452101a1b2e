#!/usr/bin/env node
// Dashboard benchmark: the page open in headless Chromium while N agents report every
// --interval seconds each over UDP. Reports
//   - main-thread time per 100 events (Chromium's TaskDuration over the steady phase), and
//     the CPU time of the renderer processes, every thread, per 100 events,
//   - time from navigation to all tiles drawn (the page's "tiles-drawn" mark, N tiles),
//   - time from navigation to every tile filled with its figures ("tiles-filled"),
//   - the 95th percentile of frame times while the page scrolls under the load,
//   - the page's JS heap after the run against its level after the first minute.
// Usage (from the repository root, after `cd web && npm ci && npm run build`):
//   node bench/dashboard/run.mjs [--agents 500] [--interval 1] [--minutes 10] [--loads 5] [--server PATH]
// The large case: --agents 5000 --interval 5.
import { readFileSync, readdirSync } from 'node:fs';
import { launchBrowser, sleep } from '../../web/test/harness.mjs';
import { arg, scrollFrames, startFleet } from './fleet.mjs';

const agents = Number(arg('agents', 500));
const minutes = Number(arg('minutes', 10));
const loads = Number(arg('loads', 5));
const interval = Math.max(1, Number(arg('interval', 1)));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fleet = await startFleet(agents);
const { server } = fleet;

const browser = await launchBrowser();
const page = await browser.context.newPage();
// Counts the live events the page receives, from Chromium's own record of the frames on the
// page's sockets (the page's worker's included); the page itself keeps no such counter.
let pageEvents = 0;
page.on('websocket', (ws) => ws.on('framereceived', () => { pageEvents++; }));

// Navigation to all tiles drawn, with no report arriving meanwhile.
const drawTimes = [];
const fillTimes = [];
for (let i = 0; i < loads; i++) {
  await page.goto(server.url);
  await page.waitForFunction((n) => Number(document.body.dataset.tiles) === n, agents, { timeout: 30000 });
  drawTimes.push(await page.evaluate(() => performance.getEntriesByName('tiles-drawn')[0].startTime));
  await page.waitForFunction(() => performance.getEntriesByName('tiles-filled').length > 0, null, { timeout: 120000 });
  fillTimes.push(await page.evaluate(() => performance.getEntriesByName('tiles-filled')[0].startTime));
}
await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });

const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
let eventsSeen = 0;
const events = async () => (eventsSeen = pageEvents);
const PARTS = ['ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration'];
const parts = { ScriptDuration: 0, LayoutDuration: 0, RecalcStyleDuration: 0 };
let lastMetrics = null;
const taskDuration = async () => {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  if (lastMetrics) for (const k of PARTS) parts[k] += m[k] - lastMetrics[k];
  lastMetrics = m;
  return m.TaskDuration;
};
const heap = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
};

// CPU time of the browser's renderer processes (every thread: the page's main thread, its
// workers, compositing and raster), in ms, from /proc; null where there is none. The main
// thread's figure above leaves out work moved to other threads; this one does not.
function rendererCpuMs() {
  try {
    const parent = new Map();
    const cpu = new Map();
    for (const d of readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        parent.set(Number(d), Number(f[1]));
        cpu.set(Number(d), Number(f[11]) + Number(f[12]));
      } catch {
        // gone meanwhile
      }
    }
    const mine = (pid) => {
      for (let p = pid, n = 0; p > 1 && n < 20; p = parent.get(p), n++) if (p === process.pid) return true;
      return false;
    };
    let ticks = 0;
    for (const [pid, t] of cpu) {
      if (!mine(pid)) continue;
      let cmd = '';
      try {
        cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      } catch {
        continue;
      }
      if (cmd.includes('--type=renderer')) ticks += t;
    }
    return (ticks * 1000) / 100; // USER_HZ is 100 on Linux
  } catch {
    return null;
  }
}

let stopLoad = fleet.load(interval);

const runMs = minutes * 60000;
const t0 = Date.now();
await sleep(Math.min(10000, runMs / 6)); // warm-up
let task0 = await taskDuration();
let frames0 = await events();
let cpu0 = rendererCpuMs();
const heapSamples = [];
let heapAtMinute = null;
const perHundred = [];
const cpuPerHundred = [];
while (Date.now() - t0 < runMs) {
  await sleep(Math.min(10000, runMs / 6));
  const task1 = await taskDuration();
  const frames = await events();
  const cpu1 = rendererCpuMs();
  const f = frames - frames0;
  if (f > 0) perHundred.push(((task1 - task0) * 1000 * 100) / f);
  if (f > 0 && cpu0 !== null && cpu1 !== null) cpuPerHundred.push(((cpu1 - cpu0) * 100) / f);
  const h = await heap();
  const at = (Date.now() - t0) / 1000;
  heapSamples.push([at, h]);
  if (heapAtMinute === null && at >= Math.min(60, runMs / 2000)) heapAtMinute = h;
  task0 = await taskDuration();
  frames0 = await events();
  cpu0 = rendererCpuMs();
}

// Frame times while the page scrolls down and up under the load.
const frameTimes = await scrollFrames(page, 8000);
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];

// Baseline in the same run, under the same load: a bare page of the same origin whose only
// script parses and counts each event. What the browser spends on a WebSocket message before
// any page code runs shows here too, so the dashboard's own share is the difference.
// The load pauses while the bare page loads: a server that lags behind the reports answers
// HTTP only once it has caught up.
await page.close();
await stopLoad();
const bare = await browser.context.newPage();
await bare.goto(`${server.url}api/config`, { timeout: 180000 });
await bare.evaluate((url) => {
  window.benchEvents = 0;
  const ws = new WebSocket(url);
  ws.onmessage = (e) => { JSON.parse(e.data); window.benchEvents++; };
}, `ws://127.0.0.1:${server.httpPort}/ws`);
const bareCdp = await bare.context().newCDPSession(bare);
await bareCdp.send('Performance.enable');
stopLoad = fleet.load(interval);
const bareTask = async () => (await bareCdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
await sleep(3000);
const bt0 = await bareTask();
const be0 = await bare.evaluate(() => window.benchEvents);
await sleep(Math.min(30000, Math.max(10000, runMs / 10)));
const bt1 = await bareTask();
const be1 = await bare.evaluate(() => window.benchEvents);
const baselinePerHundred = ((bt1 - bt0) * 1000 * 100) / Math.max(1, be1 - be0);
await stopLoad();

const heapEnd = heapSamples[heapSamples.length - 1][1];
const mib = (b) => (b / 1024 / 1024).toFixed(2);
const result = {
  agents, interval_s: interval, minutes, events_per_second: agents / interval,
  tiles_drawn_ms_median: Math.round(median(drawTimes)), tiles_drawn_ms_all: drawTimes.map(Math.round),
  tiles_filled_ms_median: Math.round(median(fillTimes)), tiles_filled_ms_all: fillTimes.map(Math.round),
  scroll_frame_ms_p95: Number(p95(frameTimes).toFixed(1)), scroll_frames: frameTimes.length,
  main_thread_ms_per_100_events_median: Number(median(perHundred).toFixed(2)),
  main_thread_ms_per_100_events_max: Number(Math.max(...perHundred).toFixed(2)),
  events_received: eventsSeen,
  renderer_cpu_ms_per_100_events_median: cpuPerHundred.length ? Number(median(cpuPerHundred).toFixed(2)) : null,
  baseline_bare_page_ms_per_100_events: Number(baselinePerHundred.toFixed(2)),
  dashboard_own_ms_per_100_events: Number((median(perHundred) - baselinePerHundred).toFixed(2)),
  // Where the main thread's time went over the whole run (script, layout, style), in ms.
  main_thread_parts_ms: Object.fromEntries(PARTS.map((k) => [k, Math.round(parts[k] * 1000)])),
  heap_mib_after_first_minute: Number(mib(heapAtMinute)), heap_mib_at_end: Number(mib(heapEnd)),
  heap_growth_percent: Number((((heapEnd - heapAtMinute) / heapAtMinute) * 100).toFixed(1)),
  heap_samples_mib: heapSamples.map(([t, h]) => [Math.round(t), Number(mib(h))]),
  chromium: browser.context.browser()?.version() ?? null,
};
console.log(JSON.stringify(result, null, 2));
console.log(`navigation to ${agents} tiles drawn: ${result.tiles_drawn_ms_median} ms (median of ${loads}; target <= 500, <= 1000 at 5,000 agents)`);
console.log(`navigation to every tile filled: ${result.tiles_filled_ms_median} ms (median of ${loads}; target <= 3000)`);
console.log(`frame time while scrolling: p95 ${result.scroll_frame_ms_p95} ms over ${result.scroll_frames} frames (target <= 20)`);
console.log(`main-thread time per 100 events: ${result.main_thread_ms_per_100_events_median} ms (median of 10 s windows; target <= 5)`);
console.log(`  of which the browser's own cost (bare page, same load): ${result.baseline_bare_page_ms_per_100_events} ms; the dashboard's share: ${result.dashboard_own_ms_per_100_events} ms`);
console.log(`renderer processes' CPU, every thread, per 100 events: ${result.renderer_cpu_ms_per_100_events_median} ms (median of 10 s windows)`);
console.log(`JS heap: ${result.heap_mib_after_first_minute} MiB after the first minute, ${result.heap_mib_at_end} MiB after ${minutes} min (${result.heap_growth_percent} %; target <= +10 %)`);
await browser.close();
await fleet.close();
