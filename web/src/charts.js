// The history section of the pop-up: every stored figure charted over a chosen range,
// extended live, with drag-to-zoom (all charts together), a reset and a crosshair readout.
import uPlot from 'uplot';
import { h } from './dom.js';
import { binarySteps, byteTick, decimalSteps, isNum, percent, rate } from './format.js';
import { ratesOf } from './rates.js';
import * as api from './api.js';
import { serverNow } from './state.js';

const RANGES = [['1 h', 3600], ['6 h', 6 * 3600], ['24 h', 86400], ['7 d', 7 * 86400],
  ['30 d', 30 * 86400], ['1 y', 365 * 86400]];
// Points asked for a range: about one per pixel of a wide chart.
const POINTS = 800;
const MAX_LIVE_POINTS = 20000;
const HEIGHT = 150;

const num = (fmt) => (u, v) => (v === null || v === undefined ? '–' : fmt(v));
const fixed1 = (v) => v.toFixed(1);
const whole = (v) => String(Math.round(v));

// kind: how a scale's ticks step and read: 'percent', 'bytes', 'rate', 'plain'.
const CHARTS = [
  { title: 'CPU %', kind: 'percent', range: [0, 100], series: [
    { label: 'CPU', key: 'cpu_percent', stroke: '#2f6fd1', fill: 'rgba(47,111,209,0.15)', fmt: percent }] },
  { title: 'Memory', kind: 'bytes', series: [
    { label: 'used', key: 'memory_used', stroke: '#8e44ad', fill: 'rgba(142,68,173,0.15)', fmt: byteTick },
    { label: 'total', key: 'memory_total', stroke: '#888888', dash: [4, 4], fmt: byteTick }] },
  { title: 'Disk', kind: 'bytes', series: [
    { label: 'used', key: 'hdd_used', stroke: '#d35400', fill: 'rgba(211,84,0,0.15)', fmt: byteTick },
    { label: 'total', key: 'hdd_total', stroke: '#888888', dash: [4, 4], fmt: byteTick }] },
  { title: 'Network', kind: 'rate', series: [
    { label: 'received', key: 'rx_rate', stroke: '#16a085', fmt: rate },
    { label: 'sent', key: 'tx_rate', stroke: '#c0392b', fmt: rate }] },
  { title: 'Temperature °C', kind: 'plain', series: [
    { label: 'host', key: 'temperature', stroke: '#e67e22', fmt: (v) => `${fixed1(v)} °C` },
    { label: 'disk', key: 'smart_temp', stroke: '#7f8c8d', fmt: (v) => `${fixed1(v)} °C` }] },
  { title: 'Disk health', kind: 'plain', series: [
    { label: 'reallocated sectors', key: 'smart_realloc', stroke: '#c0392b', fmt: whole },
    { label: 'wear', key: 'smart_wear', stroke: '#8e44ad', fmt: whole },
    { label: 'power-on hours', key: 'smart_hours', stroke: '#2f6fd1', fmt: whole, scale: 'hours' }] },
];

// A live report in the shape of a history row of every column.
export function rowOf(m, ts) {
  const s = m.smart && typeof m.smart === 'object' ? m.smart : {};
  return {
    ts, cpu_percent: m.cpu_percent, memory_used: m.memory_used, memory_total: m.memory_total,
    hdd_used: m.hdd_used, hdd_total: m.hdd_total, network_rx: m.network_rx, network_tx: m.network_tx,
    uptime: m.uptime, temperature: m.temperature, smart_temp: s.temperature,
    smart_realloc: s.reallocated_sectors, smart_hours: s.power_on_hours, smart_wear: s.wear_level,
  };
}

function axisFor(kind, colour, side = 3) {
  const grid = { stroke: 'rgba(128,128,128,0.25)' };
  const axis = { stroke: colour, grid, ticks: grid, side };
  if (kind === 'bytes' || kind === 'rate') {
    axis.incrs = binarySteps;
    axis.values = (u, splits) => splits.map((v) => (kind === 'rate' ? `${byteTick(v)}/s` : byteTick(v)));
    axis.size = 78;
  } else {
    axis.incrs = decimalSteps;
    axis.values = (u, splits) => splits.map((v) => String(Number(v.toPrecision(6))));
    axis.size = 50;
  }
  if (side === 1) axis.grid = { show: false };
  return axis;
}

// The columns of def for rows (rates computed over the whole run of rows).
function columnsOf(def, rows, rates) {
  const ts = rows.map((r) => r.ts);
  return [ts, ...def.series.map((s) => {
    if (s.key === 'rx_rate') return rates.rx;
    if (s.key === 'tx_rate') return rates.tx;
    return rows.map((r) => (isNum(r[s.key]) ? r[s.key] : null));
  })];
}

export function buildHistory() {
  let agentId = null;
  let liveSec = 1800;
  let windowSec = 1800;
  let live = true;
  let span = [0, 0]; // the range shown when not zoomed
  let zoomed = false;
  let charts = [];
  let data = [];
  let loadSeq = 0;
  let syncing = false;

  const rangeSel = h('select', { 'aria-label': 'Chart range' });
  const resetBtn = h('button', { type: 'button', text: 'Reset zoom', hidden: true, onclick: () => resetZoom() });
  const msg = h('p', { class: 'form-msg', role: 'status' });
  const box = h('div', { class: 'charts' });
  const hint = h('p', { class: 'hint', text: 'Drag across a chart to zoom; double-click or Reset zoom to go back.' });
  const el = h('section', { class: 'history' },
    h('div', { class: 'chart-head' }, h('h3', { text: 'History' }), h('div', { class: 'chart-tools' }, resetBtn, rangeSel)),
    msg, box, hint);

  rangeSel.addEventListener('change', () => {
    windowSec = Number(rangeSel.value);
    live = rangeSel.selectedIndex === 0;
    load();
  });
  window.addEventListener('resize', () => {
    if (agentId !== null) for (const c of charts) c.setSize({ width: width(), height: HEIGHT });
  });

  function width() {
    return Math.max(200, box.clientWidth || 480);
  }

  function destroy() {
    for (const c of charts) c.destroy();
    charts = [];
    box.replaceChildren();
  }

  function setZoomed(on) {
    zoomed = on;
    resetBtn.hidden = !on;
    box.dataset.zoomed = on ? '1' : '';
  }

  function resetZoom() {
    setZoomed(false);
    showSpan();
    rangeSel.focus();
  }

  function showSpan() {
    syncing = true;
    for (const c of charts) c.setScale('x', { min: span[0], max: span[1] });
    syncing = false;
  }

  // A zoom of one chart (a drag selects a span; uPlot sets the scale) applies to them all.
  function onScale(u, key) {
    if (key !== 'x' || syncing) return;
    const { min, max } = u.scales.x;
    const full = Math.abs(min - span[0]) < 1 && Math.abs(max - span[1]) < 1;
    if (!full) setZoomed(true);
    syncing = true;
    for (const c of charts) if (c !== u) c.setScale('x', { min, max });
    syncing = false;
  }

  function make() {
    destroy();
    const fg = getComputedStyle(box).color || '#000';
    const w = width();
    charts = CHARTS.map((def) => {
      const el = h('div', { class: 'chart', role: 'img', 'aria-label': `${def.title} chart` });
      box.append(el);
      const hasHours = def.series.some((s) => s.scale === 'hours');
      const scales = {
        x: { time: true },
        y: def.range ? { range: def.range } : { range: (u, min, max) => [Math.min(0, min ?? 0), Math.max(max ?? 1, 1)] },
      };
      const axes = [{ stroke: fg, grid: { stroke: 'rgba(128,128,128,0.25)' } }, axisFor(def.kind, fg)];
      if (hasHours) {
        scales.hours = { range: (u, min, max) => [0, Math.max(max ?? 1, 1)] };
        axes.push({ ...axisFor('plain', fg, 1), scale: 'hours' });
      }
      const opts = {
        title: def.title, width: w, height: HEIGHT,
        legend: { live: true },
        cursor: { drag: { x: true, y: false, setScale: true }, sync: { key: 'tm-history' } },
        scales, axes,
        hooks: { setScale: [onScale] },
        series: [{ value: (u, v) => (v === null || v === undefined ? '–' : new Date(v * 1000).toLocaleString()) },
          ...def.series.map((s) => ({
            label: s.label, stroke: s.stroke, fill: s.fill, dash: s.dash, width: 1.5, spanGaps: false,
            scale: s.scale || 'y', value: num(s.fmt),
          }))],
      };
      const chart = new uPlot(opts, [[], ...def.series.map(() => [])], el);
      // A double-click resets every chart to the range, not to the data's own extent.
      chart.over.addEventListener('dblclick', () => setTimeout(resetZoom, 0));
      return chart;
    });
  }

  function draw() {
    const rates = ratesOf(data);
    syncing = true;
    charts.forEach((c, i) => {
      c.setData(columnsOf(CHARTS[i], data, rates), false);
      const { min, max } = c.scales.x;
      c.setScale('x', zoomed && isNum(min) ? { min, max } : { min: span[0], max: span[1] });
    });
    syncing = false;
  }

  async function load() {
    const id = agentId;
    const seq = ++loadSeq;
    // Rows are stamped by the server's clock, which the browser's may not match.
    // One second of room: the skew is known to a second only.
    const to = serverNow() + 1;
    const from = to - windowSec;
    msg.textContent = 'Loading…';
    msg.className = 'form-msg';
    try {
      const rows = await api.getHistory(id, from, to, { points: String(POINTS), columns: 'all' });
      if (seq !== loadSeq || id !== agentId) return;
      data = rows.filter((r) => isNum(r.ts));
      msg.textContent = data.length ? '' : 'No history in this range yet.';
      span = [from, to];
      setZoomed(false);
      draw();
    } catch (e) {
      if (seq === loadSeq) {
        msg.className = 'form-msg error';
        msg.textContent = `History not loaded: ${e.message}`;
      }
    }
  }

  return {
    el,
    open(id, cfg) {
      agentId = id;
      liveSec = Math.max(60, cfg.chart_duration_min * 60);
      windowSec = liveSec;
      rangeSel.replaceChildren(h('option', { value: String(liveSec), text: `${cfg.chart_duration_min} min (live)` }),
        ...RANGES.map(([label, sec]) => h('option', { value: String(sec), text: label })));
      rangeSel.selectedIndex = 0;
      live = true;
      setZoomed(false);
      make();
      load();
    },
    close() {
      destroy();
      agentId = null;
    },
    // A new report of the open agent (server seconds): appended to the live range.
    push(metrics, ts) {
      if (agentId === null || !live || charts.length === 0) return;
      data.push(rowOf(metrics, ts));
      const from = ts - windowSec;
      while (data.length && (data[0].ts < from || data.length > MAX_LIVE_POINTS)) data.shift();
      span = [from, ts];
      draw();
    },
  };
}
