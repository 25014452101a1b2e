// The detail pop-up of one agent: history charts extended live, its collection settings,
// its icon and its deletion.
import uPlot from 'uplot';
import { h } from './dom.js';
import { bytes, isNum } from './format.js';
import * as api from './api.js';

const METRICS = ['cpu', 'memory', 'disk', 'network', 'uptime', 'temperature', 'smart'];
const WINDOWS = [['1 h', 3600], ['6 h', 6 * 3600], ['24 h', 86400], ['7 d', 7 * 86400]];
const MAX_LIVE_POINTS = 20000;

const byteAxis = (u, splits) => splits.map((v) => bytes(v));

function chartSpec(title, series, yAxis) {
  return { title, series, yAxis };
}

const CHARTS = [
  chartSpec('CPU %', [{ label: 'CPU %', key: 'cpu_percent', stroke: '#2f7de1', fill: 'rgba(47,125,225,0.15)' }],
    { range: [0, 100] }),
  chartSpec('Memory', [
    { label: 'used', key: 'memory_used', stroke: '#8e44ad', fill: 'rgba(142,68,173,0.15)', bytes: true },
    { label: 'total', key: 'memory_total', stroke: '#888888', dash: [4, 4], bytes: true },
  ], { bytes: true }),
  chartSpec('Disk', [
    { label: 'used', key: 'hdd_used', stroke: '#d35400', fill: 'rgba(211,84,0,0.15)', bytes: true },
    { label: 'total', key: 'hdd_total', stroke: '#888888', dash: [4, 4], bytes: true },
  ], { bytes: true }),
];

export function buildDetail(dialog, hooks) {
  let agentId = null;
  let windowSec = 1800;
  let liveWindow = true;
  let charts = [];
  let data = [];
  let loadSeq = 0;

  const title = h('h2', { class: 'detail-title' });
  const sub = h('p', { class: 'detail-sub' });
  const closeBtn = h('button', { type: 'button', class: 'close', 'aria-label': 'Close', text: '×', onclick: () => dialog.close() });
  const windowSel = h('select', { 'aria-label': 'Chart window' });
  const chartMsg = h('p', { class: 'form-msg', role: 'status' });
  const chartBox = h('div', { class: 'charts' });

  // Collection settings editor.
  const cfgInputs = { metrics: {}, udp: {}, mqtt: {} };
  const metricRows = METRICS.map((m) => {
    const udp = h('input', { type: 'checkbox', 'aria-label': `${m} over UDP`, name: `metrics.${m}.udp` });
    const mqtt = h('input', { type: 'checkbox', 'aria-label': `${m} over MQTT`, name: `metrics.${m}.mqtt` });
    cfgInputs.metrics[m] = { udp, mqtt };
    return h('tr', {}, h('th', { scope: 'row', text: m }), h('td', {}, udp), h('td', {}, mqtt));
  });
  const field = (label, input, hint) => h('div', { class: 'field' }, h('label', {}, label, input), hint ? h('span', { class: 'hint', text: hint }) : null);
  cfgInputs.udp.enabled = h('input', { type: 'checkbox', name: 'udp.enabled' });
  cfgInputs.mqtt.enabled = h('input', { type: 'checkbox', name: 'mqtt.enabled' });
  cfgInputs.mqtt.host = h('input', { type: 'text', name: 'mqtt.host', autocomplete: 'off', spellcheck: false });
  cfgInputs.mqtt.port = h('input', { type: 'number', name: 'mqtt.port', min: '0', max: '65535', step: '1' });
  cfgInputs.mqtt.topic_base = h('input', { type: 'text', name: 'mqtt.topic_base', autocomplete: 'off', spellcheck: false });
  cfgInputs.mqtt.auto_discovery = h('input', { type: 'checkbox', name: 'mqtt.auto_discovery' });
  cfgInputs.mqtt.birth_message = h('input', { type: 'checkbox', name: 'mqtt.birth_message' });
  cfgInputs.mqtt.last_will = h('input', { type: 'checkbox', name: 'mqtt.last_will' });
  const cfgMsg = h('p', { class: 'form-msg', role: 'status', 'aria-live': 'polite' });
  const cfgSave = h('button', { type: 'submit', class: 'primary', text: 'Save settings' });
  const cfgForm = h('form', { class: 'agent-config', novalidate: true },
    h('h3', { text: 'Collection settings' }),
    h('table', { class: 'switches' },
      h('thead', {}, h('tr', {}, h('th', { text: 'Metric' }), h('th', { text: 'UDP' }), h('th', { text: 'MQTT' }))),
      h('tbody', {}, metricRows)),
    h('fieldset', {}, h('legend', { text: 'UDP' }), field('Enabled ', cfgInputs.udp.enabled)),
    h('fieldset', {}, h('legend', { text: 'MQTT' }),
      field('Enabled ', cfgInputs.mqtt.enabled),
      field('Broker host ', cfgInputs.mqtt.host),
      field('Port ', cfgInputs.mqtt.port, '0–65535 (0: the agent’s default)'),
      field('Topic base ', cfgInputs.mqtt.topic_base),
      field('Discovery ', cfgInputs.mqtt.auto_discovery),
      field('Birth message ', cfgInputs.mqtt.birth_message),
      field('Last will ', cfgInputs.mqtt.last_will)),
    h('div', { class: 'actions' }, cfgSave), cfgMsg);

  // Icon.
  const iconPreview = h('img', { class: 'icon big', alt: 'Agent icon', width: 64, height: 64 });
  const iconInput = h('input', { type: 'file', accept: 'image/png,image/jpeg,image/gif,image/bmp,image/tiff,image/webp', 'aria-label': 'Icon file' });
  const iconMsg = h('p', { class: 'form-msg', role: 'status', 'aria-live': 'polite' });
  const iconBtn = h('button', { type: 'submit', text: 'Upload icon' });
  const iconForm = h('form', { class: 'icon-form' }, h('h3', { text: 'Icon' }), iconPreview, iconInput, iconBtn, iconMsg);
  iconPreview.addEventListener('error', () => { iconPreview.hidden = true; });
  iconPreview.addEventListener('load', () => { iconPreview.hidden = false; });

  // Deletion, confirmed in place.
  const delMsg = h('p', { class: 'form-msg', role: 'status' });
  const delConfirm = h('div', { class: 'confirm', hidden: true },
    h('p', { class: 'confirm-text' }),
    h('button', { type: 'button', class: 'danger', text: 'Delete', 'data-action': 'confirm-delete', onclick: () => doDelete() }),
    h('button', { type: 'button', text: 'Cancel', onclick: () => { delConfirm.hidden = true; delBtn.hidden = false; } }));
  const delBtn = h('button', {
    type: 'button', class: 'danger', text: 'Delete agent…',
    onclick: () => {
      delConfirm.querySelector('.confirm-text').textContent =
        `Delete ${agentId} with its history, settings and icon?`;
      delConfirm.hidden = false;
      delBtn.hidden = true;
      delConfirm.querySelector('button').focus();
    },
  });

  const body = h('div', { class: 'detail-body' },
    h('section', {}, h('div', { class: 'chart-head' }, h('h3', { text: 'History' }), windowSel), chartMsg, chartBox),
    h('section', {}, cfgForm),
    h('section', {}, iconForm),
    h('section', {}, h('h3', { text: 'Delete' }), delBtn, delConfirm, delMsg));
  dialog.append(h('div', { class: 'detail' }, h('header', {}, h('div', {}, title, sub), closeBtn), body));

  windowSel.addEventListener('change', () => {
    windowSec = Number(windowSel.value);
    liveWindow = windowSel.selectedIndex === 0;
    loadHistory();
  });

  dialog.addEventListener('close', () => {
    destroyCharts();
    agentId = null;
  });
  window.addEventListener('resize', () => { if (agentId !== null) sizeCharts(); });

  function destroyCharts() {
    for (const c of charts) c.destroy();
    charts = [];
    chartBox.replaceChildren();
  }

  function chartWidth() {
    return Math.max(200, chartBox.clientWidth || dialog.clientWidth - 48);
  }

  function sizeCharts() {
    const w = chartWidth();
    for (const c of charts) c.setSize({ width: w, height: 150 });
  }

  function makeCharts() {
    destroyCharts();
    const w = chartWidth();
    charts = CHARTS.map((def) => {
      const el = h('div', { class: 'chart' });
      chartBox.append(el);
      const opts = {
        title: def.title, width: w, height: 150,
        legend: { live: true },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: true }, y: def.yAxis.range ? { range: def.yAxis.range } : { range: (u, min, max) => [0, Math.max(max, 1)] } },
        axes: [
          { stroke: 'currentColor', grid: { stroke: 'rgba(128,128,128,0.2)' } },
          {
            stroke: 'currentColor', grid: { stroke: 'rgba(128,128,128,0.2)' },
            size: def.yAxis.bytes ? 70 : 45,
            values: def.yAxis.bytes ? byteAxis : undefined,
          },
        ],
        series: [{}, ...def.series.map((s) => ({
          label: s.label, stroke: s.stroke, fill: s.fill, dash: s.dash, width: 1.5, spanGaps: false,
          value: s.bytes ? (u, v) => (v === null || v === undefined ? '–' : bytes(v))
            : (u, v) => (v === null || v === undefined ? '–' : `${v.toFixed(1)} %`),
        }))],
      };
      return new uPlot(opts, [[], ...def.series.map(() => [])], el);
    });
  }

  function columnsOf(rows) {
    const ts = rows.map((r) => r.ts);
    return CHARTS.map((def) => [ts, ...def.series.map((s) => rows.map((r) => (isNum(r[s.key]) ? r[s.key] : null)))]);
  }

  async function loadHistory() {
    const id = agentId;
    const seq = ++loadSeq;
    const to = Math.floor(Date.now() / 1000);
    const from = to - windowSec;
    chartMsg.textContent = 'Loading…';
    chartMsg.className = 'form-msg';
    try {
      const rows = await api.getHistory(id, from, to, { points: '1000' });
      if (seq !== loadSeq || id !== agentId) return;
      data = rows.filter((r) => isNum(r.ts));
      chartMsg.textContent = data.length ? '' : 'No history in this window yet.';
      const cols = columnsOf(data);
      charts.forEach((c, i) => {
        c.setData(cols[i], false);
        c.setScale('x', { min: from, max: to });
      });
    } catch (e) {
      if (seq === loadSeq) {
        chartMsg.className = 'form-msg error';
        chartMsg.textContent = `History not loaded: ${e.message}`;
      }
    }
  }

  async function loadConfig() {
    const id = agentId;
    cfgMsg.textContent = '';
    cfgMsg.className = 'form-msg';
    try {
      const cfg = await api.getAgentConfig(id);
      if (id !== agentId) return;
      for (const m of METRICS) {
        cfgInputs.metrics[m].udp.checked = !!cfg?.metrics?.[m]?.udp;
        cfgInputs.metrics[m].mqtt.checked = !!cfg?.metrics?.[m]?.mqtt;
      }
      const u = cfg?.protocols?.udp || {};
      const q = cfg?.protocols?.mqtt || {};
      cfgInputs.udp.enabled.checked = !!u.enabled;
      cfgInputs.mqtt.enabled.checked = !!q.enabled;
      cfgInputs.mqtt.host.value = q.host ?? '';
      cfgInputs.mqtt.port.value = String(q.port ?? 0);
      cfgInputs.mqtt.topic_base.value = q.topic_base ?? '';
      cfgInputs.mqtt.auto_discovery.checked = !!q.auto_discovery;
      cfgInputs.mqtt.birth_message.checked = !!q.birth_message;
      cfgInputs.mqtt.last_will.checked = !!q.last_will;
    } catch (e) {
      cfgMsg.className = 'form-msg error';
      cfgMsg.textContent = `Settings not loaded: ${e.message}`;
    }
  }

  cfgForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = agentId;
    const port = Number(cfgInputs.mqtt.port.value.trim() || '0');
    if (!Number.isInteger(port) || port < 0 || port > 65535) {
      cfgMsg.className = 'form-msg error';
      cfgMsg.textContent = 'Port: a whole number from 0 to 65535 is needed';
      cfgInputs.mqtt.port.focus();
      return;
    }
    const metrics = {};
    for (const m of METRICS) metrics[m] = { udp: cfgInputs.metrics[m].udp.checked, mqtt: cfgInputs.metrics[m].mqtt.checked };
    const cfg = {
      metrics,
      protocols: {
        udp: { enabled: cfgInputs.udp.enabled.checked },
        mqtt: {
          enabled: cfgInputs.mqtt.enabled.checked,
          host: cfgInputs.mqtt.host.value.trim(),
          port,
          topic_base: cfgInputs.mqtt.topic_base.value.trim(),
          auto_discovery: cfgInputs.mqtt.auto_discovery.checked,
          birth_message: cfgInputs.mqtt.birth_message.checked,
          last_will: cfgInputs.mqtt.last_will.checked,
        },
      },
    };
    cfgSave.disabled = true;
    try {
      await api.putAgentConfig(id, cfg);
      cfgMsg.className = 'form-msg ok';
      cfgMsg.textContent = 'Settings saved; they are sent to the agent over MQTT when the server has a broker.';
    } catch (err) {
      cfgMsg.className = 'form-msg error';
      cfgMsg.textContent = `Not saved: ${err.message}`;
    } finally {
      cfgSave.disabled = false;
    }
  });

  iconForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = agentId;
    const file = iconInput.files?.[0];
    if (!file) {
      iconMsg.className = 'form-msg error';
      iconMsg.textContent = 'Choose an image file first.';
      return;
    }
    iconBtn.disabled = true;
    try {
      await api.uploadIcon(id, file);
      const v = Date.now();
      api.showIcon(iconPreview, id, v);
      hooks.onIconChanged(id, v);
      iconMsg.className = 'form-msg ok';
      iconMsg.textContent = 'Icon saved.';
      iconInput.value = '';
    } catch (err) {
      iconMsg.className = 'form-msg error';
      iconMsg.textContent = `Icon refused: ${err.message}`;
    } finally {
      iconBtn.disabled = false;
    }
  });

  async function doDelete() {
    const id = agentId;
    try {
      await api.deleteAgent(id);
      hooks.onDeleted(id);
      dialog.close();
    } catch (err) {
      delMsg.className = 'form-msg error';
      delMsg.textContent = `Not deleted: ${err.message}`;
    }
  }

  return {
    get agentId() { return agentId; },

    open(agent, cfg) {
      agentId = agent.id;
      title.textContent = agent.hostname || agent.id;
      sub.textContent = [agent.ip, agent.version ? `v${agent.version}` : '', agent.status].filter(Boolean).join(' · ');
      dialog.style.width = `min(${cfg.popup_detail_w}px, calc(100vw - 16px))`;
      dialog.style.height = `min(${cfg.popup_detail_h}px, calc(100dvh - 16px))`;
      windowSec = Math.max(60, cfg.chart_duration_min * 60);
      windowSel.replaceChildren(h('option', { value: String(windowSec), text: `${cfg.chart_duration_min} min (live)` }),
        ...WINDOWS.map(([label, sec]) => h('option', { value: String(sec), text: label })));
      windowSel.selectedIndex = 0;
      liveWindow = true;
      delConfirm.hidden = true;
      delBtn.hidden = false;
      delMsg.textContent = '';
      iconMsg.textContent = '';
      iconPreview.hidden = false;
      api.showIcon(iconPreview, agent.id, hooks.iconVersion(agent.id));
      dialog.showModal();
      makeCharts();
      loadHistory();
      loadConfig();
    },

    // A new report of the open agent: append it to the live window.
    push(metrics, ts) {
      if (agentId === null || !liveWindow || charts.length === 0) return;
      data.push({ ts, ...metrics });
      const from = ts - windowSec;
      while (data.length && (data[0].ts < from || data.length > MAX_LIVE_POINTS)) data.shift();
      const cols = columnsOf(data);
      charts.forEach((c, i) => {
        c.setData(cols[i], false);
        c.setScale('x', { min: from, max: ts });
      });
    },

    updateHeader(agent) {
      sub.textContent = [agent.ip, agent.version ? `v${agent.version}` : '', agent.status].filter(Boolean).join(' · ');
    },
  };
}
