// Text forms of the figures agents report.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Binary units, KiB to TiB: 1536 -> "1.5 KiB".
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
