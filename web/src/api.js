// Every request the dashboard makes goes through this module, so that a header (an access
// token, say) can be added in one place.
import { noteServerDate } from './state.js';

export class ApiError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
  }
}

const extraHeaders = {};

// Sets (or, with an empty value, removes) a header sent with every API request.
export function setHeader(name, value) {
  if (value) extraHeaders[name] = value;
  else delete extraHeaders[name];
}

// The path of a per-agent endpoint; the identity is percent-encoded whole, so host names
// holding "%", "?", "#", "/", blanks or non-ASCII letters address the right agent.
export function agentPath(id, tail = '') {
  return `/api/agents/${encodeURIComponent(id)}${tail}`;
}

// The access token, when the server asks for one. It lives in the browser's local storage so
// that a reload or a new tab does not ask again; it is sent in the Authorization header and,
// on /ws, as a subprotocol offer, never in a URL, and never written to the console.
const TOKEN_KEY = 'tallowmarch.token';
let token = readStoredToken();
const tokenListeners = [];
let askToken = null; // set by the page: shows the sign-in, see onSignInNeeded
let asking = null; // the sign-in in progress, shared by every request refused meanwhile
// The user cancelled a sign-in asked for by a read: the page's other reads fail at once
// rather than ask again; a change still asks.
let readsDeclined = false;

function readStoredToken() {
  try {
    return localStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return ''; // storage disabled: the page asks once per load
  }
}

function setToken(value) {
  token = value;
  if (value) readsDeclined = false;
  try {
    if (value) localStorage.setItem(TOKEN_KEY, value);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Kept for this page only.
  }
  for (const fn of tokenListeners) fn(!!token);
}

export const hasToken = () => !!token;
export const signOut = () => setToken('');
// fn(signedIn) runs whenever the token is stored or forgotten.
export function onTokenChange(fn) {
  tokenListeners.push(fn);
}

// ask(tryToken) shows the sign-in and resolves with true once tryToken(value) resolved with
// null (the token was accepted), or false when the user gave up. tryToken resolves with the
// server's refusal text otherwise, for the sign-in to show.
export function onSignInNeeded(ask) {
  askToken = ask;
}

function send(method, path, headers, body, tok) {
  const all = { ...extraHeaders, ...headers };
  if (tok) all.Authorization = `Bearer ${tok}`;
  return fetch(path, { method, headers: all, body, cache: 'no-store' }).then((res) => {
    // Every reply tells the server's time, against which silence is judged.
    noteServerDate(res.headers.get('Date'));
    return res;
  }, (e) => {
    throw new ApiError(0, `network error: ${e.message}`);
  });
}

// Asks for a token and retries the refused request once with it; resolves with the reply to
// that retry, or null when the user gave up.
function signIn(attempt) {
  if (asking) return asking.then((ok) => (ok && token ? attempt(token) : null));
  let accepted = null;
  asking = askToken(async (tok) => {
    let res;
    try {
      res = await attempt(tok);
    } catch (e) {
      return e.message;
    }
    if (res.status === 401) return (await res.text().catch(() => '')).trim() || 'unauthorized';
    setToken(tok);
    accepted = res;
    return null;
  }).finally(() => {
    asking = null;
  });
  return asking.then((ok) => (ok ? accepted : null));
}

async function request(method, path, { body, json } = {}) {
  const headers = {};
  let payload = body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(json);
  }
  const attempt = (tok) => send(method, path, headers, payload, tok);
  const sent = token;
  let res = await attempt(sent);
  if (res.status === 401) {
    // A read refused with the stored token means the token was changed or removed on the
    // server: forget it. A refused change may only need the other token, so a read token
    // stays until a new one is accepted.
    if (sent && token === sent && method === 'GET') setToken('');
    if (token && token !== sent) res = await attempt(token); // signed in meanwhile
    else if (askToken && !(method === 'GET' && readsDeclined)) {
      const retried = await signIn(attempt);
      if (retried) res = retried;
      else if (method === 'GET') readsDeclined = true;
    }
  }
  if (!res.ok) {
    const text = (await res.text().catch(() => '')).trim();
    throw new ApiError(res.status, text || `${res.status} ${res.statusText}`);
  }
  if (res.status === 204) return null;
  const type = res.headers.get('Content-Type') || '';
  if (type.startsWith('application/json')) return res.json();
  return res;
}

export const getAgents = async () => (await request('GET', '/api/agents')) || [];
export const getServerConfig = () => request('GET', '/api/config');
export const putServerConfig = (cfg) => request('PUT', '/api/config', { json: cfg });
export const getAgentConfig = (id) => request('GET', agentPath(id, '/config'));
export const putAgentConfig = (id, cfg) => request('PUT', agentPath(id, '/config'), { json: cfg });
export const deleteAgent = (id) => request('DELETE', agentPath(id));
export const getAgentDefaults = () => request('GET', '/api/agent-defaults');
export const putAgentDefaults = (cfg) => request('PUT', '/api/agent-defaults', { json: cfg });
export const applyAgentDefaults = () => request('POST', '/api/agent-defaults/apply');
// The alert endpoints below /api/alerts/ (web/src/alerts.js).
export const alertsRequest = (method, tail, json) => request(method, `/api/alerts/${tail}`, json === undefined ? {} : { json });

// History rows between from and to (Unix seconds), oldest first. extra holds optional query
// parameters (points, columns) that older servers ignore.
export async function getHistory(id, from, to, extra = {}) {
  const q = new URLSearchParams({ from: String(from), to: String(to), ...extra });
  return (await request('GET', agentPath(id, `/history?${q}`))) || [];
}

// The history of many agents in one request: reads is a list of [id, from, to]; resolves
// with one list of rows per read, in order. Throws for a server without it (404).
export async function getHistories(reads, extra = {}) {
  const q = new URLSearchParams(extra);
  for (const [id, from, to] of reads) q.append('read', `${from},${to},${id}`);
  const out = await request('GET', `/api/history?${q}`);
  if (!Array.isArray(out) || out.length !== reads.length) throw new ApiError(0, 'no history list');
  return out.map((rows) => (Array.isArray(rows) ? rows : []));
}

// The ids of the agents that have an icon; throws for a server without the list (the page
// then asks for each icon).
export async function getIconList() {
  const list = await request('GET', '/api/icons');
  if (!Array.isArray(list)) throw new ApiError(0, 'no icon list');
  return list.filter((x) => typeof x === 'string');
}

// The server's refusals of an icon, in the page's own words.
export function iconRefusal(err) {
  const text = err?.message || '';
  if (err?.status === 413) return 'The picture is too large for the server.';
  if (text.startsWith('SVG')) return 'SVG drawings are not accepted: choose a PNG, JPEG or WEBP picture.';
  if (text === 'image invalide') return 'The server could not read this picture: choose a PNG, JPEG, GIF, BMP, TIFF or WEBP file.';
  if (text === 'fichier manquant') return 'No picture reached the server: choose the file again.';
  return text;
}

export function uploadIcon(id, file) {
  const form = new FormData();
  form.append('icon', file, file.name || 'icon');
  return request('POST', agentPath(id, '/icon'), { body: form });
}

// The icon's URL; version changes it after an upload so the browser fetches the new one.
export function iconURL(id, version = 0) {
  return agentPath(id, '/icon') + (version ? `?v=${version}` : '');
}

// The WebSocket URL of the live feed on the page's own origin.
export function liveURL() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

function base64url(text) {
  let bin = '';
  for (const b of new TextEncoder().encode(text)) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The subprotocols to offer on /ws: the token rides in the handshake, since a browser cannot
// set headers on a WebSocket. None without a token, so the handshake stays as it was.
export function liveProtocols() {
  return token ? ['tallowmarch', `bearer.${base64url(token)}`] : null;
}

// Whether the server lets reads through without a token.
export async function readsOpen() {
  try {
    const res = await fetch('/api/agents', { cache: 'no-store' });
    return res.ok;
  } catch {
    return false;
  }
}

// Reads the agent list with the token, so that a refused token is forgotten and the user
// asked again; true when the read went through.
export const checkToken = () => getAgents().then(() => true, () => false);

// Shows agent id's icon in img. An <img> cannot send the token, so while the page holds one
// the icon is fetched with it and shown from a blob URL; a missing icon fires img's "error".
const iconBlobs = new WeakMap(); // img -> { url, seq }
export function showIcon(img, id, version = 0) {
  const prev = iconBlobs.get(img) || { url: '', seq: 0 };
  const seq = prev.seq + 1;
  const done = (url) => {
    if (iconBlobs.get(img)?.seq !== seq) {
      if (url) URL.revokeObjectURL(url); // a newer call took over meanwhile
      return;
    }
    if (prev.url) URL.revokeObjectURL(prev.url);
    iconBlobs.set(img, { url, seq });
    if (url) img.src = url;
    else img.dispatchEvent(new Event('error'));
  };
  iconBlobs.set(img, { url: prev.url, seq });
  if (!token) {
    if (prev.url) URL.revokeObjectURL(prev.url);
    iconBlobs.set(img, { url: '', seq });
    img.src = iconURL(id, version);
    return;
  }
  request('GET', iconURL(id, version))
    .then((res) => res.blob())
    .then((blob) => done(URL.createObjectURL(blob)), () => done(''));
}
