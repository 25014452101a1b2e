// The dashboard benchmarks' fleet: N agents reporting over UDP to a server of their own.
import dgram from 'node:dgram';
import { Server, sleep, waitFor } from '../../web/test/harness.mjs';

const GiB = 1024 ** 3;

export function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
}

// Starts the server (the binary --server names, if given) and has every agent report once,
// so that the list holds N agents. load(intervalSec) then has each report once every
// interval, spread evenly over it in 20 ms slices, until the returned stop() is awaited.
export async function startFleet(agents) {
  if (arg('server')) process.env.TALLOWMARCH_SERVER = arg('server');
  const names = Array.from({ length: agents }, (_, i) => `bench-${String(i).padStart(4, '0')}`);
  let seq = 0;
  const reportFor = (name, i) => {
    seq++;
    return Buffer.from(JSON.stringify({
      hostname: name, ip: `10.0.${i >> 8}.${i & 255}`, status: 'online', version: '1.0.0',
      cpu_percent: (seq * 7 + i) % 100, memory_used: ((seq + i) % 16) * GiB / 4, memory_free: GiB, memory_total: 4 * GiB,
      hdd_used: (i % 90) * GiB, hdd_free: GiB, hdd_total: 100 * GiB, uptime: 1000 + seq,
      network_rx: seq * 1000, network_tx: seq * 500, temperature: 40 + (seq % 10),
      smart: { passed: true, temperature: 30, reallocated_sectors: 0, power_on_hours: 100, wear_level: 1 },
    }));
  };
  const server = await Server.start();
  const sock = dgram.createSocket('udp4');
  const send = (buf) => new Promise((res) => sock.send(buf, server.udpPort, '127.0.0.1', () => res()));
  for (let i = 0; i < agents; i++) await send(reportFor(names[i], i));
  await waitFor(async () => ((await server.json('/api/agents')) || []).length === agents,
    { timeoutMs: 60000, stepMs: 200, what: `${agents} agents stored` });

  const load = (interval) => {
    let running = true;
    const done = (async () => {
      const perSlice = agents / (50 * interval);
      let next = 0;
      let carry = 0;
      const start = Date.now();
      for (let slice = 0; running; slice++) {
        carry += perSlice;
        const batch = [];
        while (carry >= 1) {
          const i = next++ % agents;
          batch.push(send(reportFor(names[i], i)));
          carry--;
        }
        await Promise.all(batch);
        const wait = start + (slice + 1) * 20 - Date.now();
        if (wait > 0) await sleep(wait);
      }
    })();
    return async () => {
      running = false;
      await done;
    };
  };
  const close = async () => {
    sock.close();
    await server.close();
  };
  return { server, load, close };
}

// Scrolls the page down and up, 120 px a frame, for ms; resolves with the frame times
// (requestAnimationFrame to requestAnimationFrame).
export function scrollFrames(page, ms) {
  return page.evaluate(async (length) => {
    const times = [];
    let last = performance.now();
    const end = last + length;
    let dir = 1;
    await new Promise((res) => {
      const step = (t) => {
        times.push(t - last);
        last = t;
        const max = document.documentElement.scrollHeight - innerHeight;
        if (scrollY >= max - 1) dir = -1;
        else if (scrollY <= 0) dir = 1;
        scrollBy(0, dir * 120);
        if (t < end) requestAnimationFrame(step);
        else res();
      };
      requestAnimationFrame(step);
    });
    return times.slice(1);
  }, ms);
}
