// Text forms of the figures agents report, and the tick steps of the charts.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Binary units, KiB to PiB: 1536 -> "1.5 KiB".
export function bytes(n) {
  if (!isNum(n)) return '–';
  let v = Math.abs(n);
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return `${n < 0 ? '-' : ''}${v.toFixed(digits)} ${UNITS[i]}`;
}

// A byte rate: "1.5 KiB/s".
export const rate = (n) => (isNum(n) ? `${bytes(n)}/s` : '–');

// An axis tick in binary units, written as short as it is exact: 4 GiB, 512 MiB, 1.5 KiB.
export function byteTick(n) {
  if (!isNum(n)) return '';
  let v = Math.abs(n);
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const text = Number.isInteger(v) ? String(v) : String(Number(v.toFixed(2)));
  return `${n < 0 ? '-' : ''}${text} ${UNITS[i]}`;
}

// Tick steps of 1, 2 and 5 times a power of ten.
export const decimalSteps = (() => {
  const out = [];
  for (let e = -3; e <= 15; e++) for (const m of [1, 2, 5]) out.push(Number((m * 10 ** e).toPrecision(3)));
  return out;
})();

// Tick steps of powers of two within each power of 1024, so byte ticks read 4 GiB, 8 GiB.
export const binarySteps = (() => {
  const out = [];
  for (let p = 0; p <= 60; p++) out.push(2 ** p);
  return out;
})();

// "3 d 4 h", "5 h 12 min", "4 min 3 s", "12 s".
export function duration(sec) {
  if (!isNum(sec) || sec < 0) return '–';
  sec = Math.floor(sec);
  const d = Math.floor(sec / 86400);
  const h = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min ${s} s`;
  return `${s} s`;
}

// "12 s ago"; "never" for an agent that has not reported.
export function ago(lastSeen, now) {
  if (!isNum(lastSeen) || lastSeen <= 0) return 'never';
  return `${duration(Math.max(0, now - lastSeen))} ago`;
}

export function percent(v) {
  return isNum(v) ? `${v.toFixed(1)} %` : '–';
}

export function ratio(used, total) {
  return isNum(used) && isNum(total) && total > 0 ? (100 * used) / total : null;
}

// The disk share users know from df: used / (used + free), free being what ordinary users may
// still write, so that blocks kept for root do not count as room. used / total when the report
// has no free figure.
export function diskShare(m) {
  if (isNum(m.hdd_used) && isNum(m.hdd_free) && m.hdd_used + m.hdd_free > 0) {
    return (100 * m.hdd_used) / (m.hdd_used + m.hdd_free);
  }
  return ratio(m.hdd_used, m.hdd_total);
}
