// Figures of the fuller host picture that a report may carry (disks, interfaces, devices,
// containers): the tile's two summaries and the pop-up's tables read them through here.
import { isNum } from './format.js';

// The share of a disk in use as df shows it; null without figures.
export function shareOf(d) {
  if (!d || !isNum(d.used)) return null;
  if (isNum(d.free) && d.used + d.free > 0) return (100 * d.used) / (d.used + d.free);
  if (isNum(d.total) && d.total > 0) return (100 * d.used) / d.total;
  return null;
}

// The tile's disk: the fullest listed disk, or the report's own hdd_ figures when it lists
// none: { used, free, total, mountpoint } (mountpoint '' for the hdd_ figures) or null.
export function busiestDisk(m) {
  let best = null;
  let bestShare = -1;
  if (Array.isArray(m.disks)) {
    for (const d of m.disks) {
      const s = shareOf(d);
      if (s !== null && s > bestShare) {
        best = { used: d.used, free: d.free, total: d.total, mountpoint: d.mountpoint || '' };
        bestShare = s;
      }
    }
  }
  if (best) return best;
  if (!isNum(m.hdd_used)) return null;
  return { used: m.hdd_used, free: m.hdd_free, total: m.hdd_total, mountpoint: '' };
}

// The tile's traffic counters: the sum over the listed interfaces, or the report's own
// network_rx and network_tx when it lists none: { rx, tx } (each a number or null).
export function totalTraffic(m) {
  if (Array.isArray(m.interfaces) && m.interfaces.length > 0) {
    let rx = 0;
    let tx = 0;
    for (const i of m.interfaces) {
      if (isNum(i.rx)) rx += i.rx;
      if (isNum(i.tx)) tx += i.tx;
    }
    return { rx, tx };
  }
  return { rx: isNum(m.network_rx) ? m.network_rx : null, tx: isNum(m.network_tx) ? m.network_tx : null };
}

// A container's key in tables and charts: its name, or its id when it has none.
export const containerKey = (c) => c.name || c.id || '';

// Containers sorted by a column ('name', 'cpu' or 'memory'), descending for the figures and
// ascending for names; a missing figure sorts last.
export function sortContainers(list, by) {
  const fig = by === 'cpu' ? (c) => c.cpu_percent : (c) => c.memory_used;
  return [...list].sort((a, b) => {
    if (by === 'name') return containerKey(a) < containerKey(b) ? -1 : containerKey(a) > containerKey(b) ? 1 : 0;
    const x = isNum(fig(a)) ? fig(a) : -Infinity;
    const y = isNum(fig(b)) ? fig(b) : -Infinity;
    return y - x || (containerKey(a) < containerKey(b) ? -1 : 1);
  });
}
