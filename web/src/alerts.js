// The Alerts page (channels with "send test", the rules' defaults and per-agent overrides, the
// recent alerts), opened from the header's navigation, and the alert badge of every tile whose
// agent has an alert firing (through the dashboard's extension points). Everything goes
// through /api/alerts/; the live feed's "alert_update" events keep the badges and the list
// current.
import './alerts.css';
import { h, setText } from './dom.js';
import { alertsRequest as req } from './api.js';
import { addNavLink, setAgentAlerting } from './extensions.js';

// [rule, label, threshold key (null: none), unit, has a duration]
const RULES = [
  ['silent', 'Silent', 'offline_after', 's', false],
  ['cpu', 'CPU', 'threshold', '%', true],
  ['memory', 'Memory', 'threshold', '%', true],
  ['disk', 'Disk', 'threshold', '%', true],
  ['temperature', 'Temperature', 'threshold', '°', true],
  ['disk_health', 'Disk health (SMART)', null, '', false],
];
const LABELS = Object.fromEntries(RULES.map(([r, l]) => [r, l]));

// A starting point for each kind's settings; secrets left empty.
const EXAMPLES = {
  webhook: { url: 'https://example.net/hook' },
  ntfy: { url: 'https://ntfy.sh/your-topic' },
  gotify: { url: 'https://gotify.example.net', token: '' },
  discord: { url: 'https://discord.com/api/webhooks/…' },
  slack: { url: 'https://hooks.slack.com/services/…' },
  telegram: { token: '', chat_id: 0 },
  email: {
    host: 'smtp.example.net', port: 587, security: 'starttls', username: '', password: '',
    from: 'monitor@example.net', to: ['you@example.net'],
  },
};

const when = (sec) => new Date(sec * 1000).toLocaleString();

function numberInput(name, value, label) {
  return h('input', {
    name, type: 'number', step: 'any', min: '0', value: value === undefined ? '' : String(value),
    'aria-label': label, class: 'alert-num',
  });
}

// agentIds() lists the known agents, for the per-agent overrides.
export function startAlerts({ agentIds }) {
  const dialog = h('dialog', { id: 'alerts', class: 'alerts-dialog', 'aria-label': 'Alerts' });
  document.body.append(dialog);
  const openButton = h('button', { id: 'open-alerts', type: 'button', text: 'Alerts' });
  addNavLink(openButton);
  const firing = new Map(); // agent -> Set of rules
  const msg = h('p', { class: 'form-msg', role: 'status', 'aria-live': 'polite' });
  const channelList = h('tbody');
  const recentList = h('ol', { id: 'alert-recent', class: 'alert-recent' });
  let rules = null; // the last GET /api/alerts/rules

  // --- badges --------------------------------------------------------------------------
  function flag(id) {
    setAgentAlerting(id, (firing.get(id)?.size ?? 0) > 0);
  }

  async function loadFiring() {
    try {
      const list = (await req('GET', 'firing')) || [];
      const before = [...firing.keys()];
      firing.clear();
      for (const f of list) {
        if (!firing.has(f.agent)) firing.set(f.agent, new Set());
        firing.get(f.agent).add(f.rule);
      }
      for (const id of new Set([...before, ...firing.keys()])) flag(id);
    } catch {
      // A server without alerts, or one that refused: no badges.
    }
  }

  // --- channels ------------------------------------------------------------------------
  const nameIn = h('input', { id: 'alert-channel-name', required: true, maxlength: '100', placeholder: 'phone' });
  const kindIn = h('select', { id: 'alert-channel-kind' });
  const settingsIn = h('textarea', { id: 'alert-channel-settings', rows: '5', spellcheck: 'false' });
  const enabledIn = h('input', { id: 'alert-channel-enabled', type: 'checkbox', checked: true });
  kindIn.addEventListener('change', () => {
    settingsIn.value = JSON.stringify(EXAMPLES[kindIn.value] || {}, null, 1);
  });

  function channelRow(c) {
    const result = h('span', { class: 'test-result', role: 'status' });
    const test = h('button', {
      type: 'button', class: 'send-test', text: 'Send test',
      onclick: async () => {
        setText(result, 'Sending…');
        try {
          const r = await req('POST', `channels/${c.id}/test`);
          setText(result, r.outcome === 'delivered' ? `Delivered (${r.detail})` : `Not delivered: ${r.outcome} ${r.detail}`);
          result.dataset.outcome = r.outcome;
        } catch (e) {
          setText(result, `Not sent: ${e.message}`);
        }
      },
    });
    const remove = h('button', {
      type: 'button', class: 'delete-channel', text: 'Delete',
      onclick: async () => {
        try {
          await req('DELETE', `channels/${c.id}`);
          loadChannels();
        } catch (e) {
          setText(msg, `Not deleted: ${e.message}`);
        }
      },
    });
    return h('tr', { class: 'alert-channel', 'data-id': String(c.id) },
      h('td', { text: c.name }), h('td', { text: c.kind }),
      h('td', { text: c.enabled ? 'on' : 'off' }),
      h('td', {}, test, ' ', remove, ' ', result));
  }

  async function loadChannels() {
    const list = (await req('GET', 'channels')) || [];
    channelList.replaceChildren(...list.map(channelRow));
  }

  async function addChannel(e) {
    e.preventDefault();
    let settings;
    try {
      settings = JSON.parse(settingsIn.value);
    } catch {
      setText(msg, 'Settings: not valid JSON');
      return;
    }
    try {
      await req('POST', 'channels', { name: nameIn.value.trim(), kind: kindIn.value, enabled: enabledIn.checked, settings });
      setText(msg, `Channel "${nameIn.value.trim()}" added`);
      nameIn.value = '';
      await loadChannels();
    } catch (err) {
      setText(msg, `Not added: ${err.message}`);
    }
  }

  // --- rules ---------------------------------------------------------------------------
  const defaultsBody = h('tbody');
  const repeatIn = numberInput('repeat_interval', 0, 'Repeat every (s)');
  const agentIn = h('select', { id: 'alert-override-agent' });
  const overrideBody = h('tbody');

  function fillDefaults() {
    const d = rules?.defaults || {};
    defaultsBody.replaceChildren(...RULES.map(([rule, label, key, unit, timed]) => {
      const r = d[rule] || {};
      return h('tr', { 'data-rule': rule },
        h('th', { scope: 'row', text: label }),
        h('td', {}, h('input', { type: 'checkbox', name: `def-${rule}-enabled`, checked: !!r.enabled, 'aria-label': `${label} on` })),
        h('td', {}, key ? numberInput(`def-${rule}-threshold`, r[key], `${label} threshold`) : '', key ? ` ${unit}` : ''),
        h('td', {}, timed ? numberInput(`def-${rule}-for`, r.for, `${label} for`) : '', timed ? ' s' : ''));
    }));
    repeatIn.value = String(d.repeat_interval ?? 0);
  }

  async function saveDefaults(e) {
    e.preventDefault();
    const body = { repeat_interval: Number(repeatIn.value || 0) };
    for (const [rule, , key, , timed] of RULES) {
      const part = { enabled: dialog.querySelector(`[name="def-${rule}-enabled"]`).checked };
      const t = dialog.querySelector(`[name="def-${rule}-threshold"]`);
      if (key && t && t.value !== '') part[key] = Number(t.value);
      const f = dialog.querySelector(`[name="def-${rule}-for"]`);
      if (timed && f && f.value !== '') part.for = Number(f.value);
      body[rule] = part;
    }
    try {
      await req('PUT', 'rules', body);
      setText(msg, 'Defaults saved');
      await loadRules();
    } catch (err) {
      setText(msg, `Not saved: ${err.message}`);
    }
  }

  function fillOverride() {
    const o = rules?.overrides?.[agentIn.value] || {};
    overrideBody.replaceChildren(...RULES.map(([rule, label, key, unit]) => {
      const r = o[rule] || {};
      const mode = h('select', { name: `ov-${rule}`, 'aria-label': `${label} for this agent` },
        h('option', { value: '', text: 'default' }),
        h('option', { value: 'off', text: 'off' }),
        h('option', { value: 'on', text: 'on' }));
      mode.value = r.enabled === false ? 'off' : r.enabled === true ? 'on' : '';
      return h('tr', {},
        h('th', { scope: 'row', text: label }), h('td', {}, mode),
        h('td', {}, key ? numberInput(`ov-${rule}-threshold`, r[key], `${label} threshold for this agent`) : '', key ? ` ${unit}` : ''));
    }));
  }

  function fillAgents() {
    const ids = [...new Set([...agentIds(), ...Object.keys(rules?.overrides || {})])].sort();
    const keep = agentIn.value;
    agentIn.replaceChildren(...ids.map((id) => h('option', { value: id, text: id })));
    if (ids.includes(keep)) agentIn.value = keep;
    fillOverride();
  }
  agentIn.addEventListener('change', fillOverride);

  async function saveOverride(e) {
    e.preventDefault();
    const agent = agentIn.value;
    if (!agent) return;
    const body = {};
    for (const [rule, , key] of RULES) {
      const part = {};
      const mode = dialog.querySelector(`[name="ov-${rule}"]`).value;
      if (mode === 'off') part.enabled = false;
      if (mode === 'on') part.enabled = true;
      const t = dialog.querySelector(`[name="ov-${rule}-threshold"]`);
      if (key && t && t.value !== '') part[key] = Number(t.value);
      if (Object.keys(part).length) body[rule] = part;
    }
    try {
      await req('PUT', `rules/${encodeURIComponent(agent)}`, body);
      setText(msg, `Override for ${agent} saved`);
      await loadRules();
    } catch (err) {
      setText(msg, `Not saved: ${err.message}`);
    }
  }

  async function removeOverride() {
    const agent = agentIn.value;
    if (!agent) return;
    try {
      await req('DELETE', `rules/${encodeURIComponent(agent)}`);
      setText(msg, `${agent} follows the defaults`);
      await loadRules();
    } catch (err) {
      setText(msg, `Not removed: ${err.message}`);
    }
  }

  async function loadRules() {
    rules = await req('GET', 'rules');
    fillDefaults();
    fillAgents();
  }

  // --- recent alerts -------------------------------------------------------------------
  function recentItem(e) {
    return h('li', { class: `alert-${e.state}` },
      h('time', { text: when(e.at) }), ' ', h('span', { text: e.title || `${e.agent}: ${LABELS[e.rule] || e.rule} ${e.state}` }));
  }
  async function loadRecent() {
    const list = (await req('GET', 'recent?limit=100')) || [];
    recentList.replaceChildren(...list.map(recentItem));
  }

  // --- the page ------------------------------------------------------------------------
  dialog.append(
    h('form', { method: 'dialog', class: 'alerts-page' },
      h('header', {}, h('h2', { text: 'Alerts' }),
        h('button', { type: 'button', class: 'close', text: 'Close', onclick: () => dialog.close() })),
      msg,
      h('section', { 'aria-label': 'Channels' }, h('h3', { text: 'Channels' }),
        h('table', { class: 'alert-channels' },
          h('thead', {}, h('tr', {}, ...['Name', 'Kind', 'Enabled', ''].map((t) => h('th', { text: t })))),
          channelList),
        h('fieldset', {}, h('legend', { text: 'Add a channel' }),
          h('label', {}, 'Name ', nameIn), ' ', h('label', {}, 'Kind ', kindIn), ' ',
          h('label', {}, enabledIn, ' Enabled'),
          h('label', { class: 'block' }, 'Settings (JSON; secrets are never shown again) ', settingsIn),
          h('button', { type: 'button', id: 'alert-channel-add', text: 'Add channel', onclick: addChannel }))),
      h('section', { 'aria-label': 'Rules' }, h('h3', { text: 'Rules for every agent' }),
        h('table', { class: 'alert-rules' },
          h('thead', {}, h('tr', {}, ...['Rule', 'On', 'Threshold', 'Sustained for'].map((t) => h('th', { text: t })))),
          defaultsBody),
        h('label', {}, 'Repeat a firing alert every ', repeatIn, ' s (0: never)'), ' ',
        h('button', { type: 'button', id: 'alert-defaults-save', text: 'Save defaults', onclick: saveDefaults }),
        h('h3', { text: 'One agent' }),
        h('label', {}, 'Agent ', agentIn),
        h('table', { class: 'alert-rules' }, overrideBody),
        h('button', { type: 'button', id: 'alert-override-save', text: 'Save override', onclick: saveOverride }), ' ',
        h('button', { type: 'button', id: 'alert-override-remove', text: 'Use the defaults', onclick: removeOverride })),
      h('section', { 'aria-label': 'Recent alerts' }, h('h3', { text: 'Recent alerts' }), recentList)));

  async function open() {
    dialog.showModal();
    setText(msg, '');
    try {
      if (!kindIn.options.length) {
        const kinds = (await req('GET', 'kinds')) || [];
        kindIn.replaceChildren(...kinds.map((k) => h('option', { value: k, text: k })));
        kindIn.dispatchEvent(new Event('change'));
      }
      await Promise.all([loadChannels(), loadRules(), loadRecent()]);
    } catch (e) {
      setText(msg, `Alerts not loaded: ${e.message}`);
    }
  }
  openButton.addEventListener('click', open);

  loadFiring();

  return {
    // One "alert_update" event of the live feed.
    onEvent(m) {
      const d = m?.data;
      if (!d || typeof m.agent_id !== 'string') return;
      if (!firing.has(m.agent_id)) firing.set(m.agent_id, new Set());
      const set = firing.get(m.agent_id);
      if (d.state === 'firing') set.add(d.rule);
      else set.delete(d.rule);
      flag(m.agent_id);
      if (dialog.open && d.title) {
        recentList.prepend(recentItem({ state: d.state, at: Number(d.at), title: d.title, agent: m.agent_id, rule: d.rule }));
      }
    },
    // After the live feed reconnects: events may have been missed.
    reload: loadFiring,
  };
}
