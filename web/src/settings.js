// The settings page: every member of the shared display settings, retention included.
import { h } from './dom.js';
import { putServerConfig } from './api.js';
import { buildDefaults } from './defaults.js';

// [key, label, unit, min, max]. The server itself checks only the retention; the others are
// checked here so that a typo cannot make the dashboard unusable for everyone.
export const NUMBER_FIELDS = [
  ['tile_min_width', 'Tile minimum width', 'px', 120, 1200],
  ['font_size', 'Font size', 'px', 8, 32],
  ['warn_cpu', 'CPU warning at', '%', 0, 100],
  ['err_cpu', 'CPU error at', '%', 0, 100],
  ['warn_disk', 'Disk warning at', '%', 0, 100],
  ['retention_days', 'Keep history for', 'days', 1, null],
  ['chart_duration_min', 'Chart length', 'min', 1, 10080],
  ['popup_detail_w', 'Detail pop-up width', 'px', 280, 4000],
  ['popup_detail_h', 'Detail pop-up height', 'px', 240, 4000],
];
export const BOOL_FIELDS = [
  ['hide_offline', 'Hide offline agents'],
  ['notifications', 'Notify when an agent goes offline or comes back'],
];
// The members in the order the server writes them.
const ORDER = ['tile_min_width', 'font_size', 'warn_cpu', 'err_cpu', 'warn_disk', 'retention_days',
  'chart_duration_min', 'hide_offline', 'notifications', 'popup_detail_w', 'popup_detail_h'];

function limits(min, max) {
  if (max === null) return `at least ${min}`;
  return `${min}–${max}`;
}

export function buildSettings(dialog, { getConfig, onSaved }) {
  const inputs = {};
  const msg = h('p', { class: 'form-msg', role: 'status', 'aria-live': 'polite' });
  const rows = [];
  for (const [key, label, unit, min, max] of NUMBER_FIELDS) {
    const id = `set-${key}`;
    const input = h('input', {
      id, name: key, type: 'number', step: '1', inputmode: 'numeric', required: true,
      min: String(min), max: max === null ? undefined : String(max),
    });
    // The retention is left to the server, which says why it refuses a value.
    if (key === 'retention_days') input.removeAttribute('min');
    inputs[key] = input;
    rows.push(h('div', { class: 'field' },
      h('label', { for: id, text: label }), input,
      h('span', { class: 'hint', text: `${unit} (${limits(min, max)})` })));
  }
  for (const [key, label] of BOOL_FIELDS) {
    const id = `set-${key}`;
    const input = h('input', { id, name: key, type: 'checkbox' });
    inputs[key] = input;
    rows.push(h('div', { class: 'field check' }, input, h('label', { for: id, text: label })));
  }
  const save = h('button', { type: 'submit', class: 'primary', text: 'Save' });
  const close = h('button', { type: 'button', text: 'Close', onclick: () => dialog.close() });
  const form = h('form', { class: 'settings', novalidate: true },
    h('h2', { text: 'Settings' }), ...rows, h('div', { class: 'actions' }, save, close), msg);
  dialog.append(form);
  const defaults = buildDefaults();
  form.after(defaults.element);

  function fill(cfg) {
    for (const [key] of NUMBER_FIELDS) inputs[key].value = String(cfg[key] ?? '');
    for (const [key] of BOOL_FIELDS) inputs[key].checked = !!cfg[key];
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.className = 'form-msg';
    msg.textContent = '';
    const cfg = {};
    for (const [key, label, , min, max] of NUMBER_FIELDS) {
      const raw = inputs[key].value.trim();
      const v = Number(raw);
      if (raw === '' || !Number.isInteger(v)) {
        return fail(`${label}: a whole number is needed`, inputs[key]);
      }
      if (key !== 'retention_days' && (v < min || (max !== null && v > max))) {
        return fail(`${label}: must be ${limits(min, max)}`, inputs[key]);
      }
      cfg[key] = v;
    }
    for (const [key] of BOOL_FIELDS) cfg[key] = inputs[key].checked;
    const ordered = Object.fromEntries(ORDER.map((k) => [k, cfg[k]]));
    save.disabled = true;
    try {
      await putServerConfig(ordered);
      msg.className = 'form-msg ok';
      msg.textContent = 'Settings saved.';
      onSaved(ordered);
    } catch (err) {
      fail(`Not saved: ${err.message}`);
    } finally {
      save.disabled = false;
    }
  });

  function fail(text, input) {
    msg.className = 'form-msg error';
    msg.textContent = text;
    input?.focus();
  }

  return {
    open() {
      fill(getConfig());
      defaults.load();
      msg.textContent = '';
      msg.className = 'form-msg';
      dialog.showModal();
    },
  };
}
