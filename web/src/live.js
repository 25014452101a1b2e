// The live feed: one WebSocket to /ws, reconnected with a growing back-off. The socket lives
// in a worker (live-worker.js) that hands the events over in batches; where no worker can
// start, on the page itself.
import { checkToken, liveProtocols, liveURL, readsOpen } from './api.js';
import { parseEvent } from './live-event.js';

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 5000;
const WORKER_URL = 'live-worker.js';

// A socket on the page's own thread, with the worker's interface.
function pageSocket(url, protocols, { onOpen, onEvents, onClose }) {
  let ws;
  try {
    ws = protocols ? new WebSocket(url, protocols) : new WebSocket(url);
  } catch {
    setTimeout(onClose);
    return;
  }
  ws.onopen = onOpen;
  ws.onmessage = (ev) => {
    const msg = parseEvent(ev.data);
    if (msg) onEvents([msg], [0]);
  };
  ws.onclose = () => {
    ws.onclose = ws.onmessage = ws.onopen = null;
    onClose();
  };
}

let worker = null; // the socket's worker, once started; false when none can start
let handlers = null; // the handlers of the socket the worker holds

function startWorker() {
  if (worker !== null) return worker;
  worker = false;
  if (typeof Worker !== 'function') return worker;
  try {
    const w = new Worker(new URL(WORKER_URL, document.baseURI));
    w.onmessage = (e) => {
      const d = e.data || {};
      if (d.kind === 'events') handlers?.onEvents(d.events, d.ages);
      else if (d.kind === 'open') handlers?.onOpen();
      else if (d.kind === 'close') handlers?.onClose();
    };
    // A worker that cannot load (a page saved without it, say): the page holds the socket.
    w.onerror = (e) => {
      e.preventDefault?.();
      if (worker !== w) return;
      worker = false;
      w.terminate();
      const h = handlers;
      handlers = null;
      h?.onClose();
    };
    worker = w;
  } catch {
    worker = false;
  }
  return worker;
}

function openSocket(url, protocols, h) {
  const w = startWorker();
  if (!w) {
    pageSocket(url, protocols, h);
    return;
  }
  handlers = h;
  w.postMessage({ open: url, protocols });
}

// onMessage(msg, ageSec): each event in arrival order, with how long ago it arrived.
export function connectLive({ onMessage, onOpen, onClose }) {
  let delay = FIRST_DELAY_MS;
  let opened = 0;
  let plain = false; // connect without offering the token, see onclose
  function open() {
    const protocols = plain ? null : liveProtocols();
    let up = false;
    let closed = false;
    openSocket(liveURL(), protocols, {
      onOpen: () => {
        up = true;
        delay = FIRST_DELAY_MS;
        onOpen(opened++ > 0);
      },
      onEvents: (events, ages) => {
        for (let i = 0; i < events.length; i++) onMessage(events[i], (ages[i] || 0) / 1000);
      },
      onClose: async () => {
        if (closed) return;
        closed = true;
        if (!up && protocols) {
          // Refused with the token offered. A server that no longer asks for tokens may not
          // take the offer either: connect without it then. Otherwise the token itself may
          // be stale: a read with it forgets a refused token and asks for a new one.
          plain = await readsOpen();
          if (!plain) await checkToken();
        } else if (!up) {
          plain = false;
        }
        retry();
      },
    });
  }
  function retry() {
    onClose(delay);
    setTimeout(open, delay);
    delay = Math.min(MAX_DELAY_MS, delay * 2);
  }
  open();
}
