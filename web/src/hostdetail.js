// The pop-up's part for the fuller host picture: a table of the disks with bars, the rates
// of each interface, charts of the load and of the block devices' I/O, and a sortable table
// of the containers with a chart of the chosen one. Hidden for an agent whose reports carry
// none of it.
import uPlot from 'uplot';
import './hostdetail.css';
import { h, setText } from './dom.js';
import { binarySteps, byteTick, bytes, decimalSteps, isNum, percent, rate } from './format.js';
import { counterRate } from './rates.js';
import { containerKey, shareOf, sortContainers } from './hosts.js';
import * as api from './api.js';
import { serverNow } from './state.js';

const HEIGHT = 130;
const POINTS = 400;
const MAX_POINTS = 5000;

function table(cls, label, heads) {
  const head = h('tr', {}, heads.map((t) => h('th', { scope: 'col' }, t)));
  const body = h('tbody');
  return { el: h('table', { class: `host-table ${cls}`, 'aria-label': label }, h('thead', {}, head), body), head, body };
}

function axis(kind) {
  const grid = { stroke: 'rgba(128,128,128,0.25)' };
  const a = { grid, ticks: grid };
  if (kind === 'rate' || kind === 'bytes') {
    a.incrs = binarySteps;
    a.values = (u, splits) => splits.map((v) => (kind === 'rate' ? `${byteTick(v)}/s` : byteTick(v)));
    a.size = 78;
  } else {
    a.incrs = decimalSteps;
    a.values = (u, splits) => splits.map((v) => String(Number(v.toPrecision(6))));
    a.size = 50;
  }
  return a;
}

// A small chart: series [{label, stroke}], kind of its scale; data columns set later.
function chart(box, title, kind, series, width) {
  const opts = {
    title, width, height: HEIGHT, legend: { live: false },
    scales: { x: { time: true }, y: { range: (u, min, max) => [Math.min(0, min), max > 0 ? max : 1] } },
    axes: [{ grid: { stroke: 'rgba(128,128,128,0.25)' } }, axis(kind)],
    series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.stroke, width: 1.5 }))],
  };
  return new uPlot(opts, [[], ...series.map(() => [])], box);
}

// The rate of every counter of rows (oldest first), summed over the group's entries:
// rows[i][group] maps names to readings; field is the counter.
function summedRates(rows, group, field) {
  const out = new Array(rows.length).fill(null);
  for (let i = 1; i < rows.length; i++) {
    const a = rows[i - 1][group];
    const b = rows[i][group];
    if (!a || !b) continue;
    let sum = null;
    for (const [name, r] of Object.entries(b)) {
      const v = a[name] ? counterRate(a[name][field], r[field], rows[i].ts - rows[i - 1].ts) : null;
      if (v !== null) sum = (sum || 0) + v;
    }
    out[i] = sum;
  }
  return out;
}

export function buildHostDetail() {
  let agentId = null;
  let rows = [];
  let seq = 0;
  let sortBy = 'cpu';
  let chosen = null; // the container charted
  let last = null; // the latest report
  let prevNet = null; // { t, byName } of the report before, for the interface rates
  let charts = null;

  const disks = table('disks', 'Disks', ['Mountpoint', 'Device', 'Type', 'Used', 'Size', 'Use']);
  const ifaces = table('interfaces', 'Interfaces', ['Interface', 'Received', 'Sent']);
  const conts = table('containers', 'Containers', []);
  const sortHeads = {};
  for (const [key, text] of [['name', 'Container'], ['runtime', 'Runtime'], ['cpu', 'CPU'], ['memory', 'Memory']]) {
    const th = h('th', { scope: 'col' });
    if (key === 'runtime') {
      th.textContent = text;
    } else {
      th.append(h('button', { type: 'button', class: 'sort', 'data-sort': key, text, onclick: () => { sortBy = key; renderContainers(); } }));
      sortHeads[key] = th;
    }
    conts.head.append(th);
  }
  const disksPart = h('div', { class: 'host-part', hidden: true }, h('h4', { text: 'Disks' }), disks.el);
  const ifacesPart = h('div', { class: 'host-part', hidden: true }, h('h4', { text: 'Interfaces' }), ifaces.el);
  const contsPart = h('div', { class: 'host-part', hidden: true }, h('h4', { text: 'Containers' }), conts.el);
  const chartBox = h('div', { class: 'host-charts' });
  const el = h('section', { class: 'host-detail', hidden: true },
    h('h3', { text: 'Host' }), disksPart, ifacesPart, chartBox, contsPart);

  function width() {
    return Math.max(200, chartBox.clientWidth || 480);
  }

  function renderDisks(list) {
    disksPart.hidden = !Array.isArray(list);
    if (!Array.isArray(list)) return;
    disks.body.replaceChildren(...list.map((d) => {
      const s = shareOf(d);
      const w = s === null ? 0 : Math.max(0, Math.min(100, s));
      const bar = h('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': String(Math.round(w)), 'aria-label': `${d.mountpoint} use` },
      h('div', { class: 'fill', style: `width:${w}%` }));
      return h('tr', { 'data-mountpoint': d.mountpoint },
        h('td', { text: d.mountpoint }), h('td', { text: d.device || '' }), h('td', { text: d.fstype || '' }),
        h('td', { text: bytes(d.used) }), h('td', { text: bytes(d.total) }),
        h('td', { class: 'use' }, bar, h('span', { text: s === null ? '–' : ` ${Math.round(s)} %` })));
    }));
  }

  // t: the page's own clock in seconds, which tells apart two reports of the same second.
  function renderInterfaces(list, t) {
    ifacesPart.hidden = !Array.isArray(list);
    if (!Array.isArray(list)) return;
    const before = prevNet;
    prevNet = { t, byName: Object.fromEntries(list.map((i) => [i.name, i])) };
    ifaces.body.replaceChildren(...list.map((i) => {
      const p = before?.byName[i.name];
      const dt = before ? t - before.t : 0;
      const rx = p ? counterRate(p.rx, i.rx, dt) : null;
      const tx = p ? counterRate(p.tx, i.tx, dt) : null;
      return h('tr', { 'data-interface': i.name }, h('td', { text: i.name }),
        h('td', { text: rx === null ? 'measuring…' : rate(rx) }), h('td', { text: tx === null ? 'measuring…' : rate(tx) }));
    }));
  }

  function renderContainers() {
    const list = last && Array.isArray(last.containers) ? last.containers : null;
    contsPart.hidden = !list;
    if (!list) return;
    for (const [key, th] of Object.entries(sortHeads)) th.setAttribute('aria-sort', key === sortBy ? (key === 'name' ? 'ascending' : 'descending') : 'none');
    conts.body.replaceChildren(...sortContainers(list, sortBy).map((c) => {
      const key = containerKey(c);
      const tr = h('tr', { 'data-container': key, tabindex: '0', class: key === chosen ? 'chosen' : '',
        onclick: () => choose(key), onkeydown: (e) => { if (e.key === 'Enter') choose(key); } },
      h('td', { text: key }), h('td', { text: c.runtime || '' }),
      h('td', { text: isNum(c.cpu_percent) ? percent(c.cpu_percent) : '–' }),
      h('td', { text: isNum(c.memory_used) ? bytes(c.memory_used) : '–' }));
      return tr;
    }));
  }

  function choose(key) {
    chosen = key;
    renderContainers();
    draw();
  }

  function ensureCharts() {
    if (charts) return;
    const w = width();
    charts = {
      load: chart(chartBox, 'Load', 'plain', [
        { label: '1 min', stroke: '#2f6fd1' }, { label: '5 min', stroke: '#8e44ad' }, { label: '15 min', stroke: '#888888' }], w),
      io: chart(chartBox, 'Disk I/O', 'rate', [{ label: 'read', stroke: '#16a085' }, { label: 'written', stroke: '#c0392b' }], w),
      container: chart(chartBox, 'Container', 'plain', [{ label: 'CPU %', stroke: '#d35400' }], w),
      memory: chart(chartBox, 'Container memory', 'bytes', [{ label: 'used', stroke: '#8e44ad' }], w),
    };
  }

  function draw() {
    const any = rows.some((r) => isNum(r.load1) || r.devices || r.containers);
    if (!any) {
      chartBox.hidden = true;
      return;
    }
    chartBox.hidden = false;
    ensureCharts();
    const ts = rows.map((r) => r.ts);
    const col = (k) => rows.map((r) => (isNum(r[k]) ? r[k] : null));
    charts.load.setData([ts, col('load1'), col('load5'), col('load15')]);
    charts.io.setData([ts, summedRates(rows, 'devices', 'read'), summedRates(rows, 'devices', 'written')]);
    const key = chosen || (last && Array.isArray(last.containers) && last.containers.length
      ? containerKey(sortContainers(last.containers, 'cpu')[0]) : null);
    const of = (f) => rows.map((r) => (r.containers && r.containers[key] && isNum(r.containers[key][f]) ? r.containers[key][f] : null));
    charts.container.setData([ts, of('cpu_percent')]);
    charts.memory.setData([ts, of('memory_used')]);
  }

  // A live report as a row of the history's shape.
  function rowOf(m, ts) {
    const byName = (list, key, fields) => (Array.isArray(list)
      ? Object.fromEntries(list.map((e) => [key(e), Object.fromEntries(fields.map((f) => [f, e[f]]))])) : null);
    return {
      ts,
      load1: m.load?.load1, load5: m.load?.load5, load15: m.load?.load15,
      devices: byName(m.devices, (d) => d.name, ['read', 'written']),
      containers: byName(m.containers, containerKey, ['cpu_percent', 'memory_used']),
    };
  }

  function show(m) {
    last = m;
    const has = ['load', 'disks', 'interfaces', 'devices', 'containers'].some((k) => m && m[k]);
    el.hidden = !has && rows.length === 0;
    if (!m) return;
    renderDisks(m.disks);
    renderInterfaces(m.interfaces, performance.now() / 1000);
    renderContainers();
  }

  async function load(id, windowSec) {
    const my = ++seq;
    const to = Math.floor(serverNow());
    try {
      const got = await api.getHistory(id, to - windowSec, to, { points: String(POINTS), columns: 'load1,load5,load15,devices,containers' });
      if (my !== seq || agentId !== id) return;
      // Rows of reports without the members (and every row of a server that ignores the
      // parameter) chart nothing.
      rows = got.filter((r) => isNum(r.load1) || r.devices || r.containers);
      if (rows.length) el.hidden = false;
      draw();
    } catch {
      // The tables still follow the live reports.
    }
  }

  return {
    el,
    open(id, metrics, cfg) {
      agentId = id;
      rows = [];
      chosen = null;
      prevNet = null;
      show(metrics || null);
      load(id, Math.max(60, (cfg?.chart_duration_min || 30) * 60));
    },
    push(m, ts) {
      if (agentId === null) return;
      show(m);
      rows.push(rowOf(m, ts));
      if (rows.length > MAX_POINTS) rows.splice(0, rows.length - MAX_POINTS);
      if (!el.hidden) draw();
    },
    close() {
      agentId = null;
      ++seq;
      if (charts) for (const c of Object.values(charts)) c.destroy();
      charts = null;
      chartBox.replaceChildren();
      rows = [];
      last = null;
      setText(chartBox, '');
    },
  };
}
