// Real parts for the browser tests: the server binary on free loopback ports with a temporary
// database, a mosquitto broker, UDP reports over loopback, and Debian's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import dgram from 'node:dgram';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, '..');
export const distDir = join(webDir, 'dist');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function serverBinary() {
  const candidates = [process.env.TALLOWMARCH_SERVER, join(webDir, '../build/tallowmarch-server')];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error('tallowmarch-server not found: set TALLOWMARCH_SERVER');
}

export function chromiumPath() {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser'];
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error('chromium not found: install Debian\'s chromium or set CHROMIUM');
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// Polls fn until it returns a truthy value, for at most timeoutMs.
export async function waitFor(fn, { timeoutMs = 10000, stepMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last}`);
    await sleep(stepMs);
  }
}

function tcpOpen(port) {
  return new Promise((res) => {
    import('node:net').then(({ connect }) => {
      const c = connect({ port, host: '127.0.0.1' });
      c.once('connect', () => { c.destroy(); res(true); });
      c.once('error', () => res(false));
    });
  });
}

function stopChild(child, timeoutMs = 5000) {
  return new Promise((res) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return res();
    const t = setTimeout(() => { child.kill('SIGKILL'); }, timeoutMs);
    child.once('exit', () => { clearTimeout(t); res(); });
    child.kill('SIGTERM');
  });
}

export class Mosquitto {
  static async start() {
    const m = new Mosquitto();
    m.dir = mkdtempSync(join(tmpdir(), 'tm-web-mqtt-'));
    m.port = await freePort();
    let conf = `listener ${m.port} 127.0.0.1\nallow_anonymous true\npersistence false\n`;
    // As root the broker would otherwise switch to the "mosquitto" user.
    if (process.getuid?.() === 0) conf += 'user root\n';
    conf += `log_dest file ${m.dir}/mosquitto.log\n`;
    writeFileSync(join(m.dir, 'mosquitto.conf'), conf);
    const bin = existsSync('/usr/sbin/mosquitto') ? '/usr/sbin/mosquitto' : 'mosquitto';
    m.child = spawn(bin, ['-c', join(m.dir, 'mosquitto.conf')], { stdio: 'ignore' });
    await waitFor(() => tcpOpen(m.port), { timeoutMs: 10000, what: 'mosquitto' });
    return m;
  }

  // Subscribes with mosquitto_sub and resolves with the first message on topic.
  subscribeOnce(topic, timeoutSec = 10) {
    const child = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(this.port), '-t', topic,
      '-C', '1', '-W', String(timeoutSec), '-q', '1'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const done = new Promise((res) => child.once('exit', () => res(out.trim())));
    // mosquitto_sub has no "subscribed" signal; a short pause lets the SUBSCRIBE land.
    return sleep(300).then(() => ({ message: done }));
  }

  async stop() {
    await stopChild(this.child);
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class Server {
  // Starts the server with a fresh database (or dir's, when given) on free ports; env adds to
  // its environment (ADMIN_TOKEN, READ_TOKEN).
  static async start({ mqttPort = 0, dir = null, httpPort = 0, udpPort = 0, env = {} } = {}) {
    const s = new Server();
    s.env = env;
    s.token = env.READ_TOKEN || env.ADMIN_TOKEN || '';
    s.dir = dir || mkdtempSync(join(tmpdir(), 'tm-web-srv-'));
    s.ownsDir = !dir;
    s.httpPort = httpPort || await freePort();
    s.udpPort = udpPort || await freePort();
    s.mqttPort = mqttPort;
    await s.launch();
    return s;
  }

  get dbPath() { return join(this.dir, 'tallowmarch.db'); }
  get url() { return `http://127.0.0.1:${this.httpPort}/`; }

  async launch() {
    this.log = '';
    this.child = spawn(serverBinary(), [], {
      env: {
        ...process.env,
        DB_PATH: this.dbPath,
        HTTP_ADDR: `127.0.0.1:${this.httpPort}`,
        UDP_ADDR: `127.0.0.1:${this.udpPort}`,
        // Without a broker of its own, a closed loopback port makes MQTT fail at once.
        MQTT_BROKER: `tcp://127.0.0.1:${this.mqttPort || 1}`,
        DASHBOARD_DIR: distDir,
        ...this.env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (d) => { this.log += d; });
    await waitFor(async () => {
      if (this.child.exitCode !== null) throw new Error(`server exited: ${this.log}`);
      const r = await this.api('api/config').catch(() => null);
      return r && r.ok;
    }, { timeoutMs: 40000, stepMs: 100, what: 'server start' });
  }

  async stop() { await stopChild(this.child); }

  async restart() {
    await this.stop();
    await this.launch();
  }

  async close() {
    await this.stop();
    if (this.ownsDir) rmSync(this.dir, { recursive: true, force: true });
  }

  // A request with the server's read token (or admin token), when it has one and init names
  // no other.
  api(path, init = {}) {
    const headers = { ...(init.headers || {}) };
    if (this.token && !headers.Authorization) headers.Authorization = `Bearer ${this.token}`;
    return fetch(new URL(path, this.url), { ...init, headers });
  }

  async json(path) {
    const r = await this.api(path);
    if (!r.ok) throw new Error(`${path}: ${r.status}`);
    return r.json();
  }

  // Sends one UDP report and waits until the server has stored it.
  async report(metrics) {
    const sock = dgram.createSocket('udp4');
    const buf = Buffer.from(JSON.stringify(metrics));
    await new Promise((res, rej) => sock.send(buf, this.udpPort, '127.0.0.1', (e) => (e ? rej(e) : res())));
    sock.close();
  }

  sql(statement) {
    return execFileSync('sqlite3', [this.dbPath, statement], { encoding: 'utf8' });
  }
}

export function report(hostname, extra = {}) {
  return {
    hostname, ip: '192.0.2.10', status: 'online', version: '1.2.3',
    cpu_percent: 12.5, memory_used: 2 * 1024 ** 3, memory_free: 2 * 1024 ** 3, memory_total: 4 * 1024 ** 3,
    hdd_used: 100 * 1024 ** 3, hdd_free: 400 * 1024 ** 3, hdd_total: 500 * 1024 ** 3,
    uptime: 3 * 86400 + 4 * 3600 + 5, network_rx: 1536, network_tx: 2048, temperature: 45.5,
    smart: { passed: true, temperature: 35, reallocated_sectors: 0, power_on_hours: 1000, wear_level: 3 },
    ...extra,
  };
}

export async function launchBrowser() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const profile = mkdtempSync(join(tmpdir(), 'tm-web-chromium-'));
  // launchPersistentContext takes the fresh profile directory the flags above rely on.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, args, viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens url in a new page and records page errors and dialogs, which no test expects.
export async function openPage(context, url, { viewport } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => { page.errors.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.live === 'up', null, { timeout: 10000 });
  return page;
}

export function tile(page, id) {
  return page.locator(`.tile[data-agent="${id.replace(/["\\]/g, '\\$&')}"]`);
}

export { readFileSync };

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Every violation axe-core finds in the page, or in the element `within` names, each tagged
// with `what` (the view it was found in).
export async function axeViolations(page, what, within = null) {
  await page.evaluate(axeSource);
  const found = await page.evaluate(async (sel) => {
    const r = await window.axe.run(sel ?? document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  }, within);
  return found.map((v) => ({ what, ...v }));
}
