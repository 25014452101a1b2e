// The live feed: one WebSocket to /ws, reconnected with a growing back-off.
import { liveURL } from './api.js';

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 5000;

export function connectLive({ onMessage, onOpen, onClose }) {
  let delay = FIRST_DELAY_MS;
  let opened = 0;
  function open() {
    let ws;
    try {
      ws = new WebSocket(liveURL());
    } catch {
      retry();
      return;
    }
    ws.onopen = () => {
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
    ws.onclose = () => {
      ws.onclose = ws.onmessage = ws.onopen = null;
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
