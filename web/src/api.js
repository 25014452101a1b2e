// Every request the dashboard makes goes through this module, so that a header (an access
// token, say) can be added in one place.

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

async function request(method, path, { body, json } = {}) {
  const headers = { ...extraHeaders };
  let payload = body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(path, { method, headers, body: payload, cache: 'no-store' });
  } catch (e) {
    throw new ApiError(0, `network error: ${e.message}`);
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

// History rows between from and to (Unix seconds), oldest first. extra holds optional query
// parameters (points, columns) that older servers ignore.
export async function getHistory(id, from, to, extra = {}) {
  const q = new URLSearchParams({ from: String(from), to: String(to), ...extra });
  return (await request('GET', agentPath(id, `/history?${q}`))) || [];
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
