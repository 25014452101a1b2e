// The settings page's section for the defaults of new agents: the collection settings an
// agent without settings of its own receives, and the action that gives them to every agent.
import { h } from './dom.js';
import * as api from './api.js';

const METRICS = ['cpu', 'memory', 'disk', 'network', 'uptime', 'temperature', 'smart'];
const MQTT_SWITCHES = [['enabled', 'MQTT'], ['auto_discovery', 'Discovery'], ['birth_message', 'Birth message'], ['last_will', 'Last will']];

export function buildDefaults() {
  const inputs = { metrics: {}, mqtt: {} };
  let loaded = null; // the last record read, whose other members are sent back unchanged
  const rows = METRICS.map((m) => {
    const udp = h('input', { type: 'checkbox', id: `def-${m}-udp`, 'aria-label': `${m} over UDP by default` });
    const mqtt = h('input', { type: 'checkbox', id: `def-${m}-mqtt`, 'aria-label': `${m} over MQTT by default` });
    inputs.metrics[m] = { udp, mqtt };
    return h('tr', {}, h('th', { scope: 'row', text: m }), h('td', {}, udp), h('td', {}, mqtt));
  });
  inputs.udp = h('input', { type: 'checkbox', id: 'def-udp-enabled' });
  const switches = [h('label', {}, 'UDP ', inputs.udp)];
  for (const [key, label] of MQTT_SWITCHES) {
    inputs.mqtt[key] = h('input', { type: 'checkbox', id: `def-mqtt-${key}` });
    switches.push(h('label', {}, ` ${label} `, inputs.mqtt[key]));
  }
  const msg = h('p', { class: 'defaults-msg', role: 'status', 'aria-live': 'polite' });
  // "Apply to all" replaces every agent's own settings: asked once more in the page.
  const confirmApply = h('button', { type: 'button', 'data-action': 'confirm-apply', text: 'Yes, apply to all' });
  const confirmRow = h('p', { class: 'confirm', hidden: true },
    'Give these defaults to every agent, replacing their own settings? ', confirmApply);
  const save = h('button', { type: 'button', id: 'defaults-save', text: 'Save defaults' });
  const apply = h('button', { type: 'button', id: 'defaults-apply', text: 'Apply to all agents' });
  const element = h('section', { class: 'agent-defaults' },
    h('h3', { text: 'Defaults for new agents' }),
    h('table', { class: 'switches' },
      h('thead', {}, h('tr', {}, h('th', { text: 'Metric' }), h('th', { text: 'UDP' }), h('th', { text: 'MQTT' }))),
      h('tbody', {}, rows)),
    h('div', { class: 'field' }, ...switches),
    h('div', { class: 'actions' }, save, apply), confirmRow, msg);

  function fill(cfg) {
    loaded = cfg;
    for (const m of METRICS) {
      inputs.metrics[m].udp.checked = !!cfg.metrics?.[m]?.udp;
      inputs.metrics[m].mqtt.checked = !!cfg.metrics?.[m]?.mqtt;
    }
    inputs.udp.checked = !!cfg.protocols?.udp?.enabled;
    for (const [key] of MQTT_SWITCHES) inputs.mqtt[key].checked = !!cfg.protocols?.mqtt?.[key];
  }

  function record() {
    const mqtt = { ...(loaded?.protocols?.mqtt || {}) };
    for (const [key] of MQTT_SWITCHES) mqtt[key] = inputs.mqtt[key].checked;
    const metrics = Object.fromEntries(METRICS.map((m) => [m, { udp: inputs.metrics[m].udp.checked, mqtt: inputs.metrics[m].mqtt.checked }]));
    return { metrics, protocols: { udp: { enabled: inputs.udp.checked }, mqtt } };
  }

  async function act(button, work, done) {
    button.disabled = true;
    msg.textContent = '';
    try {
      msg.textContent = done(await work());
    } catch (err) {
      msg.textContent = `Not done: ${err.message}`;
    } finally {
      button.disabled = false;
    }
  }

  save.addEventListener('click', () => act(save, () => api.putAgentDefaults(record()),
    () => 'Defaults saved; agents without settings of their own receive them.'));
  apply.addEventListener('click', () => { confirmRow.hidden = false; });
  confirmApply.addEventListener('click', () => {
    confirmRow.hidden = true;
    act(apply, async () => { await api.putAgentDefaults(record()); return api.applyAgentDefaults(); },
      (r) => `Defaults given to ${r?.applied ?? 0} agents.`);
  });

  return {
    element,
    async load() {
      msg.textContent = '';
      confirmRow.hidden = true;
      try {
        fill((await api.getAgentDefaults()).config);
      } catch (err) {
        msg.textContent = `Defaults not loaded: ${err.message}`;
      }
    },
  };
}
