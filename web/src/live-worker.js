// The live feed's socket, on a thread of its own: it receives and parses every event and
// hands them to the page in batches, a few times a second, so that thousands of events a
// second cost the page's main thread a few tasks instead of one per event.
//
// From the page: { open: url, protocols } (protocols null for none) opens the socket, once
// the one before has closed. To the page: { kind: 'open' }, { kind: 'close' }, and
// { kind: 'events', events, ages }: the parsed events in arrival order, with how many
// milliseconds before the batch left each one arrived.
import { parseEvent } from './live-event.js';

const BATCH_MS = 100;

let events = [];
let arrived = [];
let timer = 0;

function send() {
  clearTimeout(timer);
  timer = 0;
  if (!events.length) return;
  const now = performance.now();
  self.postMessage({ kind: 'events', events, ages: arrived.map((t) => now - t) });
  events = [];
  arrived = [];
}

function open(url, protocols) {
  let sock;
  try {
    sock = protocols ? new WebSocket(url, protocols) : new WebSocket(url);
  } catch {
    self.postMessage({ kind: 'close' });
    return;
  }
  sock.onopen = () => self.postMessage({ kind: 'open' });
  sock.onmessage = (ev) => {
    const msg = parseEvent(ev.data);
    if (!msg) return;
    events.push(msg);
    arrived.push(performance.now());
    if (!timer) timer = setTimeout(send, BATCH_MS);
  };
  sock.onclose = () => {
    sock.onclose = sock.onmessage = sock.onopen = null;
    send();
    self.postMessage({ kind: 'close' });
  };
}

self.onmessage = (e) => {
  const d = e.data || {};
  if (typeof d.open === 'string') open(d.open, Array.isArray(d.protocols) ? d.protocols : null);
};
