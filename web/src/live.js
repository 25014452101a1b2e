// The live feed: one WebSocket to /ws, reconnected with a growing back-off.
import { checkToken, liveProtocols, liveURL, readsOpen } from './api.js';

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 5000;

export function connectLive({ onMessage, onOpen, onClose }) {
  let delay = FIRST_DELAY_MS;
  let opened = 0;
  let plain = false; // connect without offering the token, see onclose
  function open() {
    const protocols = plain ? null : liveProtocols();
    let ws;
    let up = false;
    try {
      ws = protocols ? new WebSocket(liveURL(), protocols) : new WebSocket(liveURL());
    } catch {
      retry();
      return;
    }
    ws.onopen = () => {
      up = true;
      delay = FIRST_DELAY_MS;
      onOpen(opened++ > 0);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg.type === 'string') onMessage(msg);
    };
    ws.onclose = async () => {
      ws.onclose = ws.onmessage = ws.onopen = null;
      if (!up && protocols) {
        // Refused with the token offered. A server that no longer asks for tokens may not
        // take the offer either: connect without it then. Otherwise the token itself may be
        // stale: a read with it forgets a refused token and asks for a new one.
        plain = await readsOpen();
        if (!plain) await checkToken();
      } else if (!up) {
        plain = false;
      }
      retry();
    };
  }
  function retry() {
    onClose(delay);
    setTimeout(open, delay);
    delay = Math.min(MAX_DELAY_MS, delay * 2);
  }
  open();
}
