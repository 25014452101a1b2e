// How the agents are shown: search text, state filter, sort order and tiles or a compact
// list. The choice is kept in the URL's query (shareable) and in local storage (kept for the
// next visit); the URL wins. "#agent=<id>" names the agent whose pop-up is open.
const KEY = 'tallowmarch.view';
export const STATES = ['all', 'online', 'silent', 'offline', 'alerting'];
export const SORTS = [['name', 'Name'], ['cpu', 'CPU'], ['memory', 'Memory'], ['disk', 'Disk'],
  ['temperature', 'Temperature'], ['seen', 'Last seen']];
export const VIEWS = ['tiles', 'list'];
const DEFAULT = { q: '', state: 'all', sort: 'name', view: 'tiles' };

function valid(v) {
  return {
    q: typeof v.q === 'string' ? v.q.slice(0, 200) : '',
    state: STATES.includes(v.state) ? v.state : 'all',
    sort: SORTS.some(([k]) => k === v.sort) ? v.sort : 'name',
    view: VIEWS.includes(v.view) ? v.view : 'tiles',
  };
}

export function readView() {
  let stored = {};
  try {
    stored = JSON.parse(localStorage.getItem(KEY) || '{}') || {};
  } catch {
    stored = {};
  }
  const url = new URLSearchParams(location.search);
  const fromURL = {};
  for (const k of Object.keys(DEFAULT)) if (url.has(k)) fromURL[k] = url.get(k);
  return valid({ ...DEFAULT, ...stored, ...fromURL });
}

export function writeView(v) {
  try {
    localStorage.setItem(KEY, JSON.stringify(v));
  } catch {
    // Kept in the URL only.
  }
  const url = new URL(location.href);
  for (const [k, def] of Object.entries(DEFAULT)) {
    if (v[k] && v[k] !== def) url.searchParams.set(k, v[k]);
    else url.searchParams.delete(k);
  }
  history.replaceState(history.state, '', url);
}

// The agent named by the URL's fragment, or null.
export function linkedAgent() {
  const m = /^#agent=(.*)$/.exec(location.hash);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export function linkAgent(id) {
  const url = new URL(location.href);
  url.hash = id === null ? '' : `agent=${encodeURIComponent(id)}`;
  const text = id === null ? url.href.replace(/#$/, '') : url.href;
  if (text !== location.href) history.replaceState(history.state, '', text);
}
