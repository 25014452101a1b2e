// Rates from the agents' cumulative network counters.
import { isNum } from './format.js';

// Bytes per second between two readings dt seconds apart; null when the counter went back
// (it wrapped, or the agent restarted and counts from zero again) or no time passed, so that
// neither shows as a huge or negative spike.
export function counterRate(prev, cur, dt) {
  if (!isNum(prev) || !isNum(cur) || !(dt > 0)) return null;
  const d = cur - prev;
  return d >= 0 ? d / dt : null;
}

// The rates of rows (oldest first, each with ts, network_rx, network_tx and maybe uptime):
// { rx: [], tx: [] } aligned with rows, null where no rate can be told. An uptime that went
// back marks a restart: that row starts afresh.
export function ratesOf(rows) {
  const rx = new Array(rows.length).fill(null);
  const tx = new Array(rows.length).fill(null);
  for (let i = 1; i < rows.length; i++) {
    const a = rows[i - 1];
    const b = rows[i];
    if (isNum(a.uptime) && isNum(b.uptime) && b.uptime < a.uptime) continue;
    const dt = b.ts - a.ts;
    rx[i] = counterRate(a.network_rx, b.network_rx, dt);
    tx[i] = counterRate(a.network_tx, b.network_tx, dt);
  }
  return { rx, tx };
}
