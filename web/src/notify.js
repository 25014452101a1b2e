// Offline / back-online notices: browser notifications where the browser offers them and
// the user allowed them, in-page notices otherwise. At most one per agent per minute.
import { h } from './dom.js';

const PER_AGENT_MS = 60_000;
const lastSent = new Map();

export function browserNotificationsUsable() {
  return typeof Notification !== 'undefined' && window.isSecureContext &&
    Notification.permission === 'granted';
}

export function canAskPermission() {
  return typeof Notification !== 'undefined' && window.isSecureContext &&
    Notification.permission === 'default';
}

export function inPageNotice(region, text) {
  const n = h('div', { class: 'notice', role: 'status', text });
  region.append(n);
  setTimeout(() => n.remove(), 8000);
  while (region.childElementCount > 5) region.firstElementChild.remove();
}

// Tells of agent id's change (text) unless that agent had a notice in the last minute.
export function notify(region, id, text, now = Date.now()) {
  const prev = lastSent.get(id);
  if (prev !== undefined && now - prev < PER_AGENT_MS) return false;
  lastSent.set(id, now);
  if (lastSent.size > 5000) lastSent.clear();
  if (browserNotificationsUsable()) {
    try {
      new Notification('Tallowmarch', { body: text, tag: `agent:${id}` });
      return true;
    } catch {
      // Some browsers only allow notifications from a service worker: fall back.
    }
  }
  inPageNotice(region, text);
  return true;
}
