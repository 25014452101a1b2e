// The dashboard: agent tiles kept live from /ws, under the shared display settings.
import 'uplot/dist/uPlot.min.css';
import './style.css';
import * as api from './api.js';
import { setText } from './dom.js';
import { bytes, diskShare, isNum, percent, ratio } from './format.js';
import { Tile, stateText } from './tiles.js';
import { TileGrid } from './grid.js';
import { connectLive } from './live.js';
import { buildSettings } from './settings.js';
import { buildDetail } from './detail.js';
import { buildSignIn } from './signin.js';
import { canAskPermission, inPageNotice, notify } from './notify.js';
import { noteReport, serverNow, serverNowExact, stateOf } from './state.js';
import { counterRate, ratesOf } from './rates.js';
import { linkAgent, linkedAgent, readView, writeView } from './view.js';
import { onAlertingChange } from './extensions.js';
import { startAlerts } from './alerts.js';

const DEFAULTS = {
  tile_min_width: 220, font_size: 13, warn_cpu: 70, err_cpu: 85, warn_disk: 75,
  retention_days: 30, chart_duration_min: 30, hide_offline: false, notifications: true,
  popup_detail_w: 560, popup_detail_h: 600,
};

let config = { ...DEFAULTS };
// id -> { id, hostname, ip, status, version, last_seen, metrics, plus what the page works
// out: report gaps, network rates, alerting }
const agents = new Map();
const tiles = new Map(); // id -> Tile
const pending = new Set(); // ids whose tile waits for the next frame
const deleted = new Map(); // id -> when this page deleted it, to tell of its return
let iconIds = null; // ids with an icon; null when the server does not list them
let view = readView();
let frameQueued = false;
let orderDirty = false;
let lastSort = 0;

const $ = (sel) => document.querySelector(sel);
const grid = new TileGrid($('#tiles'), (came) => {
  const now = serverNow();
  for (const t of came) {
    const a = agents.get(t.id);
    if (a && t.stale) draw(t, a, now);
    else if (a) t.tick(a, now);
  }
});
const notices = $('#notices');
const connEl = $('#conn');
const statsEl = $('#server-stats');
const hiddenEl = $('#hidden-count');
const shownEl = $('#shown-count');
const emptyEl = $('#empty');
const emptyText = $('#empty-text');
const retrySignIn = $('#retry-signin');
const notifyBtn = $('#enable-notifications');
const searchEl = $('#search');
const stateSel = $('#state-filter');
const sortSel = $('#sort');
const listBtn = $('#view-list');
const themeSel = $('#theme');

// --- colours ---------------------------------------------------------------------------
const THEME_KEY = 'tallowmarch.theme';
function applyTheme(value) {
  if (value === 'light' || value === 'dark') document.documentElement.dataset.theme = value;
  else delete document.documentElement.dataset.theme;
}
try {
  themeSel.value = localStorage.getItem(THEME_KEY) || '';
} catch {
  themeSel.value = '';
}
applyTheme(themeSel.value);
themeSel.addEventListener('change', () => {
  applyTheme(themeSel.value);
  try {
    localStorage.setItem(THEME_KEY, themeSel.value);
  } catch {
    // For this page only.
  }
});

function applyConfig() {
  const root = document.documentElement.style;
  root.setProperty('--tile-min', `${Math.max(1, config.tile_min_width)}px`);
  root.setProperty('--font-size', `${Math.max(1, config.font_size)}px`);
  grid.refreshColumns();
  for (const id of agents.keys()) pending.add(id);
  flush();
  updateNotifyButton();
}

function updateNotifyButton() {
  notifyBtn.hidden = !(config.notifications && canAskPermission());
}

// --- search, filter, sort, view ----------------------------------------------------------
function showView() {
  searchEl.value = view.q;
  stateSel.value = view.state;
  sortSel.value = view.sort;
  listBtn.setAttribute('aria-pressed', String(view.view === 'list'));
  grid.setList(view.view === 'list');
}

function changeView(patch) {
  view = { ...view, ...patch };
  writeView(view);
  showView();
  orderDirty = true;
  for (const id of agents.keys()) pending.add(id);
  flush();
}

searchEl.addEventListener('input', () => changeView({ q: searchEl.value }));
stateSel.addEventListener('change', () => changeView({ state: stateSel.value }));
sortSel.addEventListener('change', () => changeView({ sort: sortSel.value }));
listBtn.addEventListener('click', () => changeView({ view: view.view === 'list' ? 'tiles' : 'list' }));
// "/" jumps to the search box, as on many sites, unless the user is typing somewhere.
document.addEventListener('keydown', (e) => {
  if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t instanceof HTMLElement && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  if (document.querySelector('dialog[open]')) return;
  e.preventDefault();
  searchEl.focus();
  searchEl.select();
});

function matches(a, state) {
  if (config.hide_offline && state === 'offline') return false;
  if (view.state === 'alerting' ? !a.alerting : view.state !== 'all' && view.state !== state) return false;
  const q = view.q.trim().toLowerCase();
  if (!q) return true;
  return [a.hostname, a.id, a.ip, a.version].some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
}

const SORT_KEYS = {
  cpu: (a) => a.metrics?.cpu_percent,
  memory: (a) => (a.metrics ? ratio(a.metrics.memory_used, a.metrics.memory_total) : null),
  disk: (a) => (a.metrics ? diskShare(a.metrics) : null),
  temperature: (a) => a.metrics?.temperature,
  seen: (a) => -(a.last_seen || 0), // the longest silent first
};
// Names in the order people expect: "fleet-2" before "fleet-10", letter case aside.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const byName = (x, y) => collator.compare(x.hostname || x.id, y.hostname || y.id) || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0);

// Puts the tiles in the chosen order (highest figure first; agents without one last).
function resort() {
  orderDirty = false;
  lastSort = Date.now();
  const key = SORT_KEYS[view.sort];
  const list = [...tiles.keys()].map((id) => agents.get(id)).filter(Boolean);
  list.sort((x, y) => {
    if (key) {
      const a = key(x);
      const b = key(y);
      const an = isNum(a);
      const bn = isNum(b);
      if (an !== bn) return an ? -1 : 1;
      if (an && a !== b) return b - a;
    }
    return byName(x, y);
  });
  grid.setOrder(list.map((a) => tiles.get(a.id)));
}

// --- tiles -----------------------------------------------------------------------------
function tileFor(id) {
  let t = tiles.get(id);
  if (!t) {
    t = new Tile(id, openDetail);
    tiles.set(id, t);
    grid.add(t);
    t.setIcon(0, iconIds ? iconIds.has(id) : null);
    orderDirty = true;
  }
  return t;
}

// Reports are drawn in batches a few times a second rather than one by one: with hundreds
// of agents reporting every second, each frame's layout and paint then serves many tiles.
// The live feed already hands events over in batches of 100 ms.
const BATCH_MS = 100;
const RESORT_MS = 2000;

function schedule(id) {
  pending.add(id);
  if (!frameQueued) {
    frameQueued = true;
    setTimeout(() => requestAnimationFrame(flush), BATCH_MS);
  }
}

function draw(t, a, now) {
  t.stale = false;
  t.render(a, config);
  t.tick(a, now);
}

function place(t, a, now) {
  grid.setHidden(t, !matches(a, t.judge(a, now).state));
}

// Draws the tiles whose agents changed since the last frame.
function flush() {
  frameQueued = false;
  const now = serverNow();
  for (const id of pending) {
    const a = agents.get(id);
    if (!a) continue;
    const fresh = !tiles.has(id);
    const t = tileFor(id);
    if (fresh || grid.isNear(t)) draw(t, a, now);
    else t.stale = true;
    place(t, a, now);
  }
  if (pending.size && view.sort !== 'name' && Date.now() - lastSort > RESORT_MS) orderDirty = true;
  pending.clear();
  if (orderDirty) resort();
  grid.update();
  updateCounts();
}

function updateCounts() {
  let hidden = 0;
  let shown = 0;
  for (const [id, t] of tiles) {
    if (!t.hidden) shown++;
    else if (config.hide_offline && t.state === 'offline' && agents.get(id)) hidden++;
  }
  hiddenEl.hidden = hidden === 0;
  setText(hiddenEl, `${hidden} offline agent${hidden === 1 ? '' : 's'} hidden`);
  const filtered = view.q.trim() !== '' || view.state !== 'all';
  setText(shownEl, filtered ? `${shown} of ${tiles.size} agents shown` : '');
  if (!listFailed) emptyEl.hidden = agents.size > 0;
}

function removeAgent(id) {
  agents.delete(id);
  const t = tiles.get(id);
  if (t) grid.remove(t);
  tiles.delete(id);
  pending.delete(id);
  grid.update();
  updateCounts();
}

// --- data ------------------------------------------------------------------------------
let listFailed = false;

function showListFailure(e) {
  listFailed = true;
  if (e?.status === 401) {
    setText(emptyText, 'Sign-in cancelled: this server shows its agents only with an access token.');
    retrySignIn.hidden = false;
  } else {
    setText(emptyText, `Agents not loaded: ${e?.message || 'unknown error'}`);
    retrySignIn.hidden = true;
  }
  emptyEl.hidden = false;
}
retrySignIn.addEventListener('click', () => location.reload());

async function loadIconList() {
  try {
    iconIds = new Set(await api.getIconList());
  } catch {
    iconIds = null; // each tile asks for its icon, as before the list existed
  }
  for (const [id, t] of tiles) t.setIcon(t.iconVersion, iconIds ? iconIds.has(id) : null);
}

// Reloads the agent list: adds new agents, refreshes known ones, drops deleted ones.
async function loadAgents() {
  const [list] = await Promise.all([api.getAgents(), loadIconList()]);
  listFailed = false;
  setText(emptyText, 'No agent has reported yet. Agents send their reports to the server\'s UDP port or through MQTT.');
  retrySignIn.hidden = true;
  const seen = new Set();
  for (const row of list) {
    if (!row || typeof row.id !== 'string') continue;
    seen.add(row.id);
    const prev = agents.get(row.id);
    agents.set(row.id, { ...prev, ...row, metrics: prev?.metrics ?? null });
    pending.add(row.id);
  }
  for (const id of [...agents.keys()]) if (!seen.has(id)) removeAgent(id);
  flush();
  performance.mark('tiles-drawn');
  document.body.dataset.tiles = String(tiles.size);
  fillLatest([...seen]).then(() => {
    if (performance.getEntriesByName('tiles-filled').length === 0) performance.mark('tiles-filled');
  });
}

// A history row of every column as a report's figures.
function metricsOfRow(r) {
  const { ts, smart_passed: passed, smart_temp: t, smart_realloc: re, smart_hours: hrs, smart_wear: wear, ...m } = r;
  void ts;
  m.smart = isNum(passed)
    ? { passed: passed >= 0.5, temperature: t, reallocated_sectors: re, power_on_hours: hrs, wear_level: wear }
    : null;
  return m;
}

// How far back the first fill looks: enough for the interval and the network rate of an
// agent that reports every few seconds, little enough for thousands of agents.
const FILL_WINDOW_SEC = 15;
// Agents read in one request, and requests in flight at once: a few large requests cost the
// page far less than one per agent, and leave the server's pool to live reports and clicks.
const FILL_BATCH = 250;
const FILL_BATCH_URL = 16000; // characters of query, well under what servers take
const FILL_REQUESTS = 3;
// Without the many-agent read (an older server), one request per agent, this many at once.
const FILL_WORKERS = 8;

// Fills agent id's tile from its stored rows (oldest first).
function applyFill(id, rows) {
  const cur = agents.get(id);
  if (!rows.length || !cur) return;
  const last = rows[rows.length - 1];
  if (cur.metrics) {
    // A live report came first: its figures stand, and the stored rows before it give its
    // network rate and interval at once rather than at the next report. The rows may hold
    // that report too, when they were read after it was written: stamped in the second it
    // arrived, it is left out with any row less than a second older.
    const live = cur.net;
    if (!live || cur.rxRate !== undefined || cur.txRate !== undefined) return;
    const before = rows.filter((r) => r.ts <= live.t - 1);
    if (!before.length) return;
    const b = before[before.length - 1];
    setRates(cur, { rx: b.network_rx, tx: b.network_tx, t: b.ts, uptime: b.uptime }, live);
    if (!cur.gaps?.length) {
      const seen = cur.reportTs;
      delete cur.reportTs;
      for (const r of before) noteReport(cur, r.ts);
      noteReport(cur, seen);
    }
    schedule(id);
    return;
  }
  const stored = { rx: last.network_rx, tx: last.network_tx, t: last.ts, uptime: last.uptime };
  cur.metrics = metricsOfRow(last);
  const rates = ratesOf(rows);
  cur.rxRate = rates.rx[rates.rx.length - 1];
  cur.txRate = rates.tx[rates.tx.length - 1];
  if (!cur.gaps?.length) for (const r of rows) noteReport(cur, r.ts);
  cur.net = stored;
  schedule(id);
}

const fillRead = (id) => {
  const a = agents.get(id);
  return [id, a.last_seen - FILL_WINDOW_SEC, a.last_seen + 1];
};

// The reads of the queue in groups of one request each.
function fillGroups(queue) {
  const groups = [];
  let cur = [];
  let length = 0;
  for (const id of queue) {
    const cost = encodeURIComponent(id).length + 32;
    if (cur.length && (cur.length === FILL_BATCH || length + cost > FILL_BATCH_URL)) {
      groups.push(cur);
      cur = [];
      length = 0;
    }
    cur.push(id);
    length += cost;
  }
  if (cur.length) groups.push(cur);
  return groups;
}

// The agent list carries no figures; the latest stored reports of each agent fill its tile
// (figures, network rate, report interval) until a live report arrives. The tiles in view
// come first.
async function fillLatest(ids) {
  const want = new Set(ids);
  const queue = grid.order.map((t) => t.id).filter((id) => {
    const a = agents.get(id);
    return want.has(id) && a && !a.metrics && a.last_seen > 0;
  });
  const groups = fillGroups(queue);
  let single = false; // the server has no many-agent read
  const left = [];
  const batchWorker = async () => {
    while (groups.length) {
      const group = groups.shift().filter((id) => agents.get(id) && !agents.get(id).metrics);
      if (!group.length) continue;
      if (single) {
        left.push(...group);
        continue;
      }
      try {
        const lists = await api.getHistories(group.map(fillRead), { columns: 'all' });
        group.forEach((id, i) => applyFill(id, lists[i]));
      } catch (e) {
        // No such endpoint (or not its reply): one request per agent from now on. Any other
        // failure: this group's agents one by one.
        if (e?.status === 404 || (e?.status === 0 && !/network/.test(e.message))) single = true;
        left.push(...group);
      }
    }
  };
  await Promise.all(Array.from({ length: FILL_REQUESTS }, batchWorker));
  const worker = async () => {
    while (left.length) {
      const id = left.shift();
      const a = agents.get(id);
      if (!a || a.metrics) continue;
      try {
        const [, from, to] = fillRead(id);
        applyFill(id, await api.getHistory(id, from, to, { columns: 'all' }));
      } catch {
        // The tile keeps its empty figures until the agent reports again.
      }
    }
  };
  await Promise.all(Array.from({ length: FILL_WORKERS }, worker));
}

// a's network rates between two readings of its counters ({ rx, tx, t, uptime }); none
// across a restart (the uptime went back).
function setRates(a, prev, next) {
  const restarted = isNum(prev.uptime) && isNum(next.uptime) && next.uptime < prev.uptime;
  const dt = next.t - prev.t;
  a.rxRate = restarted ? null : counterRate(prev.rx, next.rx, dt);
  a.txRate = restarted ? null : counterRate(prev.tx, next.tx, dt);
}

// The network rates of a new report, from the counters of the one before.
function noteRates(a, m, t) {
  const prev = a.net;
  a.net = { rx: m.network_rx, tx: m.network_tx, t, uptime: m.uptime };
  if (prev) setRates(a, prev, a.net);
}

// age: seconds since the event arrived (the live feed hands events over in batches).
function onMetrics(id, m, age = 0) {
  if (typeof id !== 'string' || id === '' || !m || typeof m !== 'object') return;
  const prev = agents.get(id);
  const status = typeof m.status === 'string' && m.status ? m.status : 'online';
  const exact = serverNowExact() - age;
  const ts = Math.floor(exact);
  const a = {
    ...prev,
    id,
    hostname: typeof m.hostname === 'string' && m.hostname ? m.hostname : id,
    ip: typeof m.ip === 'string' ? m.ip : prev?.ip ?? '',
    status,
    version: typeof m.version === 'string' && m.version ? m.version : prev?.version,
    last_seen: ts,
    metrics: m,
  };
  const wasState = prev ? stateOf(prev).state : null;
  noteReport(a, ts);
  noteRates(a, m, exact);
  agents.set(id, a);
  if (deleted.has(id)) {
    deleted.delete(id);
    inPageNotice(notices, `${a.hostname} was deleted but reports again, so it is back with its new reports only.`);
  } else if (prev && wasState !== 'online' && status === 'online') {
    tellChange(id, `${a.hostname} is back online`);
  }
  schedule(id);
  if (detail.agentId === id) {
    detail.push(m, ts);
    detail.updateHeader(a);
  }
}

function onOffline(id) {
  const a = agents.get(id);
  if (!a) return;
  const was = a.status;
  a.status = 'offline';
  schedule(id);
  if (was !== 'offline') tellChange(id, `${a.hostname || id} went offline`);
  if (detail.agentId === id) detail.updateHeader(a);
}

function tellChange(id, text) {
  if (config.notifications) notify(notices, id, text);
}

function onServerStats(s) {
  if (!s || typeof s !== 'object') return;
  setText(statsEl, `Server CPU ${percent(s.cpu_percent)} · memory ${bytes(s.mem_used)} / ${bytes(s.mem_total)}`);
  statsEl.hidden = false;
}

onAlertingChange((id, on) => {
  const a = agents.get(id);
  if (!a || a.alerting === on) return;
  a.alerting = on;
  schedule(id);
});

// --- the pop-up --------------------------------------------------------------------------
function openDetail(id) {
  const a = agents.get(id);
  if (!a) return false;
  linkAgent(id);
  detail.open(a, config);
  return true;
}

// The next tile to focus once id's is gone: the one after it, else the one before.
function neighbourOf(id) {
  const t = tiles.get(id);
  return (t && grid.neighbourOf(t)?.el) || null;
}

const detail = buildDetail($('#detail'), {
  onDeleted: (id) => {
    const next = neighbourOf(id);
    deleted.set(id, Date.now());
    detail.close();
    removeAgent(id);
    inPageNotice(notices, `${id} deleted`);
    (next?.querySelector('button.open') || searchEl).focus();
  },
  onIconChanged: (id, v) => {
    iconIds?.add(id);
    tiles.get(id)?.setIcon(v, iconIds ? true : null);
  },
  icon: (id) => {
    const t = tiles.get(id);
    return { version: t?.iconVersion ?? 0, has: t?.hasIcon ?? null };
  },
  onClosed: () => linkAgent(null),
  stateText: (a) => stateText(stateOf(a)),
});

// Opens the pop-up the URL names (#agent=<id>), or closes it when the URL names none.
function followLink() {
  const id = linkedAgent();
  if (id === null) {
    detail.close();
    return;
  }
  if (detail.agentId === id) return;
  if (!openDetail(id) && agents.size > 0) inPageNotice(notices, `No agent named ${id}`);
}
window.addEventListener('hashchange', followLink);

const settings = buildSettings($('#settings'), {
  getConfig: () => config,
  onSaved: (cfg) => {
    config = { ...config, ...cfg };
    applyConfig();
  },
});

$('#open-settings').addEventListener('click', () => settings.open());
const alerts = startAlerts({ agentIds: () => [...agents.keys()] });

// The server asks for a token by refusing a request; the sign-in then retries it.
api.onSignInNeeded(buildSignIn($('#signin')));
const signOutBtn = $('#sign-out');
signOutBtn.hidden = !api.hasToken();
api.onTokenChange((signedIn) => {
  signOutBtn.hidden = !signedIn;
});
// A fresh page after signing out: nothing read with the token stays on screen, and a server
// that needs a token for reading asks at once.
signOutBtn.addEventListener('click', () => {
  api.signOut();
  location.reload();
});
notifyBtn.addEventListener('click', async () => {
  try {
    await Notification.requestPermission();
  } finally {
    updateNotifyButton();
  }
});

function setConnected(ok, retryMs) {
  document.body.dataset.live = ok ? 'up' : 'down';
  connEl.className = ok ? 'conn up' : 'conn down';
  setText(connEl, ok ? 'Live' : `Disconnected — reconnecting in ${Math.ceil(retryMs / 1000)} s`);
}

async function loadConfig() {
  try {
    const cfg = await api.getServerConfig();
    if (cfg && typeof cfg === 'object') config = { ...DEFAULTS, ...cfg };
  } catch (e) {
    inPageNotice(notices, `Settings not loaded: ${e.message}`);
  }
  applyConfig();
}

async function start() {
  showView();
  await loadConfig();
  try {
    await loadAgents();
    followLink();
  } catch (e) {
    showListFailure(e);
  }
  alerts.reload(); // the tiles exist now: their alert flags apply

  connectLive({
    onOpen: (again) => {
      setConnected(true);
      if (again) {
        alerts.reload();
        loadConfig();
        loadAgents().catch(showListFailure);
      }
    },
    onClose: (retryMs) => setConnected(false, retryMs),
    onMessage: (msg, age) => {
      if (msg.type === 'metrics_update') onMetrics(msg.agent_id, msg.data, age);
      else if (msg.type === 'status_update') onOffline(msg.agent_id);
      else if (msg.type === 'server_stats') onServerStats(msg.data);
      else if (msg.type === 'alert_update') alerts.onEvent(msg);
    },
  });
  // Silence shows without any event: each second every tile judges its agent again.
  setInterval(() => {
    const now = serverNow();
    let changed = false;
    for (const [id, t] of tiles) {
      const a = agents.get(id);
      if (!a) continue;
      const before = t.state;
      place(t, a, now);
      if (t.state !== before) changed = true;
    }
    for (const t of grid.nearTiles()) {
      const a = agents.get(t.id);
      if (a) t.tick(a, now);
    }
    if (changed) {
      grid.update();
      updateCounts();
    }
  }, 1000);
}

start();
