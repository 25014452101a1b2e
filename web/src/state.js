// What a tile says about an agent: online, silent (no report for longer than its reports
// allow) or offline (marked so by the server), judged on the server's clock.
import { isNum } from './format.js';

// Silence allowed before a report is overdue, for an agent whose interval is not known.
export const UNKNOWN_SILENT_SEC = 30;
// Reports missed in a row before an agent counts as silent.
const MISSED_REPORTS = 3;
const GAPS_KEPT = 5;

// Server clock minus browser clock, in seconds, from the Date header of the last reply.
let skewSec = 0;

export function noteServerDate(header) {
  const t = header ? Date.parse(header) : NaN;
  // The header has whole seconds, cut down: on average the server's clock is half a second
  // past what it says. A skew under a second is noise.
  if (Number.isFinite(t)) {
    const s = (t + 500 - Date.now()) / 1000;
    skewSec = Math.abs(s) < 1 ? 0 : Math.round(s);
  }
}

export const serverNow = () => Math.floor(Date.now() / 1000) + skewSec;
// The same with the browser's fraction of a second, for rates between close reports.
export const serverNowExact = () => Date.now() / 1000 + skewSec;

// Notes a report of agent a at ts (server seconds) for its interval.
export function noteReport(a, ts) {
  if (isNum(a.reportTs) && ts > a.reportTs) {
    const gaps = a.gaps || [];
    gaps.push(ts - a.reportTs);
    if (gaps.length > GAPS_KEPT) gaps.shift();
    a.gaps = gaps;
  }
  a.reportTs = ts;
}

// The interval of a's reports in seconds (the median of the last gaps), or 0 when unknown.
export function interval(a) {
  const g = a.gaps;
  if (!g || g.length === 0) return 0;
  const s = [...g].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

export function silentAfter(a) {
  const i = interval(a);
  return i > 0 ? Math.max(MISSED_REPORTS * i, 3) : UNKNOWN_SILENT_SEC;
}

// { state: 'online' | 'silent' | 'offline', quiet: seconds since the last report }. A last
// report stamped after now (the server's clock went back) counts as now.
export function stateOf(a, now = serverNow()) {
  const seen = isNum(a.last_seen) ? a.last_seen : 0;
  const quiet = seen > 0 ? Math.max(0, now - seen) : Infinity;
  if (a.status === 'offline' || seen <= 0) return { state: 'offline', quiet };
  if (quiet > silentAfter(a)) return { state: 'silent', quiet };
  return { state: 'online', quiet };
}
