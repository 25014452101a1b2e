// The Alerts page (the channels, each kind with a form of its own, in alertschannels.js; the
// rules' defaults and per-agent overrides; the recent alerts), opened from the header's navigation, and the alert badge of every tile whose
// agent has an alert firing (through the dashboard's extension points). Everything goes
// through /api/alerts/; the live feed's "alert_update" events keep the badges and the list
// current.
import './alerts.css';
import { h, setText } from './dom.js';
import { alertsRequest as req } from './api.js';
import { addNavLink, setAgentAlerting } from './extensions.js';
import { buildChannels } from './alertschannels.js';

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
  // kind: '', 'ok' or 'error'.
  function say(text, kind = '') {
    msg.className = kind ? `form-msg ${kind}` : 'form-msg';
    setText(msg, text);
  }
  // Focusable, so that a keyboard can scroll a long list.
  const recentList = h('ol', { id: 'alert-recent', class: 'alert-recent', tabindex: '0', 'aria-labelledby': 'alert-recent-title' });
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
  const channels = buildChannels({ say });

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
      say('Defaults saved.', 'ok');
      await loadRules();
    } catch (err) {
      say(`Not saved: ${err.message}`, 'error');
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
      say(`Override for ${agent} saved.`, 'ok');
      await loadRules();
    } catch (err) {
      say(`Not saved: ${err.message}`, 'error');
    }
  }

  async function removeOverride() {
    const agent = agentIn.value;
    if (!agent) return;
    try {
      await req('DELETE', `rules/${encodeURIComponent(agent)}`);
      say(`${agent} follows the defaults.`, 'ok');
      await loadRules();
    } catch (err) {
      say(`Not removed: ${err.message}`, 'error');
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
  const close = h('button', { type: 'button', class: 'close', text: 'Close', onclick: () => dialog.close() });
  dialog.append(
    h('div', { class: 'alerts-page' },
      h('header', {}, h('h2', { text: 'Alerts' }), close),
      msg,
      channels.element,
      h('section', { 'aria-labelledby': 'alert-rules-title' },
        h('h3', { id: 'alert-rules-title', text: 'Rules for every agent' }),
        h('form', { id: 'alert-defaults', novalidate: true, onsubmit: saveDefaults },
          h('table', { class: 'alert-rules' },
            h('thead', {}, h('tr', {}, ...['Rule', 'On', 'Threshold', 'Sustained for'].map((t) => h('th', { scope: 'col', text: t })))),
            defaultsBody),
          h('label', {}, 'Repeat a firing alert every ', repeatIn, ' s (0: never)'), ' ',
          h('button', { type: 'submit', id: 'alert-defaults-save', text: 'Save defaults' })),
        h('h3', { id: 'alert-override-title', text: 'One agent' }),
        h('form', { id: 'alert-override', novalidate: true, onsubmit: saveOverride, 'aria-labelledby': 'alert-override-title' },
          h('div', { class: 'field' }, h('label', { for: agentIn.id, text: 'Agent' }), agentIn),
          h('table', { class: 'alert-rules' },
            h('thead', {}, h('tr', {}, ...['Rule', 'For this agent', 'Threshold'].map((t) => h('th', { scope: 'col', text: t })))),
            overrideBody),
          h('button', { type: 'submit', id: 'alert-override-save', text: 'Save override' }), ' ',
          h('button', { type: 'button', id: 'alert-override-remove', text: 'Use the defaults', onclick: removeOverride }))),
      h('section', { 'aria-labelledby': 'alert-recent-title' },
        h('h3', { id: 'alert-recent-title', text: 'Recent alerts' }), recentList)));

  async function open() {
    dialog.showModal();
    say('');
    try {
      await channels.loadKinds();
      await Promise.all([channels.load(), loadRules(), loadRecent()]);
    } catch (e) {
      say(`Alerts not loaded: ${e.message}`, 'error');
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
