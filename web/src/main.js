// The dashboard: agent tiles kept live from /ws, under the shared display settings.
import 'uplot/dist/uPlot.min.css';
import './style.css';
import * as api from './api.js';
import { h, setText } from './dom.js';
import { bytes, percent } from './format.js';
import { Tile } from './tiles.js';
import { connectLive } from './live.js';
import { buildSettings } from './settings.js';
import { buildDetail } from './detail.js';
import { buildSignIn } from './signin.js';
import { canAskPermission, inPageNotice, notify } from './notify.js';

const DEFAULTS = {
  tile_min_width: 220, font_size: 13, warn_cpu: 70, err_cpu: 85, warn_disk: 75,
  retention_days: 30, chart_duration_min: 30, hide_offline: false, notifications: true,
  popup_detail_w: 560, popup_detail_h: 600,
};

let config = { ...DEFAULTS };
const agents = new Map(); // id -> { id, hostname, ip, status, version, last_seen, metrics }
const tiles = new Map(); // id -> Tile
const pending = new Set(); // ids whose tile waits for the next frame
let frameQueued = false;

const $ = (sel) => document.querySelector(sel);
const grid = $('#tiles');
const notices = $('#notices');
const connEl = $('#conn');
const statsEl = $('#server-stats');
const hiddenEl = $('#hidden-count');
const emptyEl = $('#empty');
const notifyBtn = $('#enable-notifications');

const nowSec = () => Math.floor(Date.now() / 1000);

function applyConfig() {
  const root = document.documentElement.style;
  root.setProperty('--tile-min', `${Math.max(1, config.tile_min_width)}px`);
  root.setProperty('--font-size', `${Math.max(1, config.font_size)}px`);
  for (const id of agents.keys()) pending.add(id);
  flush();
  updateNotifyButton();
}

function updateNotifyButton() {
  notifyBtn.hidden = !(config.notifications && canAskPermission());
}

function sortedInsert(tile) {
  // Tiles stay in name order, as the agent list gives them.
  const name = tile.id;
  let before = null;
  for (const el of grid.children) {
    if (el.dataset.agent > name) {
      before = el;
      break;
    }
  }
  grid.insertBefore(tile.el, before);
}

function tileFor(id) {
  let t = tiles.get(id);
  if (!t) {
    t = new Tile(id, openDetail);
    tiles.set(id, t);
    sortedInsert(t);
  }
  return t;
}

// Reports are drawn in batches a few times a second rather than one by one: with hundreds
// of agents reporting every second, each frame's layout and paint then serves many tiles.
const BATCH_MS = 200;

function schedule(id) {
  pending.add(id);
  if (!frameQueued) {
    frameQueued = true;
    setTimeout(() => requestAnimationFrame(flush), BATCH_MS);
  }
}

// Draws the tiles whose agents changed since the last frame.
function flush() {
  frameQueued = false;
  const now = nowSec();
  for (const id of pending) {
    const a = agents.get(id);
    if (!a) continue;
    const t = tileFor(id);
    t.render(a, config);
    t.tick(a.last_seen, now);
    t.el.hidden = config.hide_offline && a.status !== 'online';
  }
  pending.clear();
  updateCounts();
}

function updateCounts() {
  let hidden = 0;
  if (config.hide_offline) {
    for (const a of agents.values()) if (a.status !== 'online') hidden++;
  }
  hiddenEl.hidden = hidden === 0;
  setText(hiddenEl, `${hidden} offline agent${hidden === 1 ? '' : 's'} hidden`);
  emptyEl.hidden = agents.size > 0;
}

function removeAgent(id) {
  agents.delete(id);
  tiles.get(id)?.el.remove();
  tiles.delete(id);
  pending.delete(id);
  updateCounts();
}

// Reloads the agent list: adds new agents, refreshes known ones, drops deleted ones.
async function loadAgents() {
  const list = await api.getAgents();
  const seen = new Set();
  for (const row of list) {
    if (!row || typeof row.id !== 'string') continue;
    seen.add(row.id);
    const prev = agents.get(row.id);
    agents.set(row.id, { ...row, metrics: prev?.metrics ?? null });
    pending.add(row.id);
  }
  for (const id of [...agents.keys()]) if (!seen.has(id)) removeAgent(id);
  flush();
  performance.mark('tiles-drawn');
  document.body.dataset.tiles = String(tiles.size);
  fillLatest([...seen]);
}

// The agent list carries no figures; the latest stored report of each agent fills its tile
// until a live report arrives. A few requests at a time keep the server responsive.
async function fillLatest(ids) {
  const queue = ids.filter((id) => {
    const a = agents.get(id);
    return a && !a.metrics && a.last_seen > 0;
  });
  const worker = async () => {
    while (queue.length) {
      const id = queue.shift();
      const a = agents.get(id);
      if (!a || a.metrics) continue;
      try {
        const rows = await api.getHistory(id, a.last_seen - 1, a.last_seen + 1, { columns: 'all' });
        const last = rows[rows.length - 1];
        const cur = agents.get(id);
        if (last && cur && !cur.metrics) {
          const { ts, ...m } = last;
          cur.metrics = m;
          schedule(id);
        }
      } catch {
        // The tile keeps its empty figures until the agent reports again.
      }
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
}

function onMetrics(id, m) {
  if (typeof id !== 'string' || id === '' || !m || typeof m !== 'object') return;
  const prev = agents.get(id);
  const status = typeof m.status === 'string' && m.status ? m.status : 'online';
  const ts = nowSec();
  const a = {
    id,
    hostname: typeof m.hostname === 'string' && m.hostname ? m.hostname : id,
    ip: typeof m.ip === 'string' ? m.ip : prev?.ip ?? '',
    status,
    version: typeof m.version === 'string' && m.version ? m.version : prev?.version,
    last_seen: ts,
    metrics: m,
  };
  agents.set(id, a);
  if (prev && prev.status !== 'online' && status === 'online') {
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

function openDetail(id) {
  const a = agents.get(id);
  if (a) detail.open(a, config);
}

const detail = buildDetail($('#detail'), {
  onDeleted: (id) => {
    removeAgent(id);
    inPageNotice(notices, `${id} deleted`);
  },
  onIconChanged: (id, v) => tiles.get(id)?.setIcon(v),
  iconVersion: (id) => tiles.get(id)?.iconVersion ?? 0,
});

const settings = buildSettings($('#settings'), {
  getConfig: () => config,
  onSaved: (cfg) => {
    config = { ...config, ...cfg };
    applyConfig();
  },
});

$('#open-settings').addEventListener('click', () => settings.open());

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
  await loadConfig();
  try {
    await loadAgents();
  } catch (e) {
    inPageNotice(notices, `Agents not loaded: ${e.message}`);
  }
  connectLive({
    onOpen: (again) => {
      setConnected(true);
      if (again) {
        loadConfig();
        loadAgents().catch((e) => inPageNotice(notices, `Agents not loaded: ${e.message}`));
      }
    },
    onClose: (retryMs) => setConnected(false, retryMs),
    onMessage: (msg) => {
      if (msg.type === 'metrics_update') onMetrics(msg.agent_id, msg.data);
      else if (msg.type === 'status_update') onOffline(msg.agent_id);
      else if (msg.type === 'server_stats') onServerStats(msg.data);
    },
  });
  setInterval(() => {
    const now = nowSec();
    for (const [id, t] of tiles) t.tick(agents.get(id)?.last_seen, now);
  }, 1000);
}

start();
