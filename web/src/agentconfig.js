// The pop-up's editor of one agent's collection settings.
import { h } from './dom.js';
import * as api from './api.js';

const METRICS = ['cpu', 'memory', 'disk', 'network', 'uptime', 'temperature', 'smart'];
const MQTT_SWITCHES = [['auto_discovery', 'Discovery '], ['birth_message', 'Birth message '], ['last_will', 'Last will ']];

function field(label, input, hint) {
  return h('div', { class: 'field' }, h('label', {}, label, input), hint ? h('span', { class: 'hint', text: hint }) : null);
}

function inputsOf() {
  const metrics = {};
  const rows = METRICS.map((m) => {
    const udp = h('input', { type: 'checkbox', 'aria-label': `${m} over UDP`, name: `metrics.${m}.udp` });
    const mqtt = h('input', { type: 'checkbox', 'aria-label': `${m} over MQTT`, name: `metrics.${m}.mqtt` });
    metrics[m] = { udp, mqtt };
    return h('tr', {}, h('th', { scope: 'row', text: m }), h('td', {}, udp), h('td', {}, mqtt));
  });
  const mqtt = {
    enabled: h('input', { type: 'checkbox', name: 'mqtt.enabled' }),
    host: h('input', { type: 'text', name: 'mqtt.host', autocomplete: 'off', spellcheck: false }),
    port: h('input', { type: 'number', name: 'mqtt.port', min: '0', max: '65535', step: '1' }),
    topic_base: h('input', { type: 'text', name: 'mqtt.topic_base', autocomplete: 'off', spellcheck: false }),
  };
  for (const [key] of MQTT_SWITCHES) mqtt[key] = h('input', { type: 'checkbox', name: `mqtt.${key}` });
  return { metrics, rows, udp: { enabled: h('input', { type: 'checkbox', name: 'udp.enabled' }) }, mqtt };
}

function fill(inputs, cfg) {
  for (const m of METRICS) {
    inputs.metrics[m].udp.checked = !!cfg?.metrics?.[m]?.udp;
    inputs.metrics[m].mqtt.checked = !!cfg?.metrics?.[m]?.mqtt;
  }
  const u = cfg?.protocols?.udp || {};
  const q = cfg?.protocols?.mqtt || {};
  inputs.udp.enabled.checked = !!u.enabled;
  inputs.mqtt.enabled.checked = !!q.enabled;
  inputs.mqtt.host.value = q.host ?? '';
  inputs.mqtt.port.value = String(q.port ?? 0);
  inputs.mqtt.topic_base.value = q.topic_base ?? '';
  for (const [key] of MQTT_SWITCHES) inputs.mqtt[key].checked = !!q[key];
}

function recordOf(inputs, port) {
  const metrics = {};
  for (const m of METRICS) metrics[m] = { udp: inputs.metrics[m].udp.checked, mqtt: inputs.metrics[m].mqtt.checked };
  const q = inputs.mqtt;
  return {
    metrics,
    protocols: {
      udp: { enabled: inputs.udp.enabled.checked },
      mqtt: {
        enabled: q.enabled.checked, host: q.host.value.trim(), port, topic_base: q.topic_base.value.trim(),
        auto_discovery: q.auto_discovery.checked, birth_message: q.birth_message.checked, last_will: q.last_will.checked,
      },
    },
  };
}

export function buildAgentConfig() {
  let agentId = null;
  const inputs = inputsOf();
  const msg = h('p', { class: 'form-msg', role: 'status', 'aria-live': 'polite' });
  const save = h('button', { type: 'submit', class: 'primary', text: 'Save settings' });
  const form = h('form', { class: 'agent-config', novalidate: true },
    h('h3', { text: 'Collection settings' }),
    h('table', { class: 'switches' },
      h('thead', {}, h('tr', {}, h('th', { text: 'Metric' }), h('th', { text: 'UDP' }), h('th', { text: 'MQTT' }))),
      h('tbody', {}, inputs.rows)),
    h('fieldset', {}, h('legend', { text: 'UDP' }), field('Enabled ', inputs.udp.enabled)),
    h('fieldset', {}, h('legend', { text: 'MQTT' }),
      field('Enabled ', inputs.mqtt.enabled),
      field('Broker host ', inputs.mqtt.host),
      field('Port ', inputs.mqtt.port, '0–65535 (0: the agent’s default)'),
      field('Topic base ', inputs.mqtt.topic_base),
      ...MQTT_SWITCHES.map(([key, label]) => field(label, inputs.mqtt[key]))),
    h('div', { class: 'actions' }, save), msg);

  const say = (cls, text) => {
    msg.className = `form-msg ${cls}`;
    msg.textContent = text;
  };

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = agentId;
    const port = Number(inputs.mqtt.port.value.trim() || '0');
    if (!Number.isInteger(port) || port < 0 || port > 65535) {
      say('error', 'Port: a whole number from 0 to 65535 is needed');
      inputs.mqtt.port.focus();
      return;
    }
    save.disabled = true;
    try {
      await api.putAgentConfig(id, recordOf(inputs, port));
      say('ok', 'Settings saved; they are sent to the agent over MQTT when the server has a broker.');
    } catch (err) {
      say('error', `Not saved: ${err.message}`);
    } finally {
      save.disabled = false;
      save.focus();
    }
  });

  return {
    el: form,
    async load(id) {
      agentId = id;
      say('', '');
      try {
        const cfg = await api.getAgentConfig(id);
        if (id === agentId) fill(inputs, cfg);
      } catch (e) {
        say('error', `Settings not loaded: ${e.message}`);
      }
    },
  };
}
