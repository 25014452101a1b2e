// The pop-up's deletion of an agent, confirmed in place.
import { h } from './dom.js';
import * as api from './api.js';

export function buildDeletion(hooks) {
  let agentId = null;
  const msg = h('p', { class: 'form-msg', role: 'status' });
  const text = h('p', { class: 'confirm-text' });
  const confirmBtn = h('button', { type: 'button', class: 'danger', text: 'Delete', 'data-action': 'confirm-delete', onclick: () => doDelete() });
  const confirm = h('div', { class: 'confirm', hidden: true }, text, confirmBtn,
    h('button', { type: 'button', text: 'Cancel', onclick: () => ask(false) }));
  const start = h('button', { type: 'button', class: 'danger', text: 'Delete agent…', onclick: () => ask(true) });
  const el = h('section', {}, h('h3', { text: 'Delete' }), start, confirm, msg);

  function ask(on) {
    text.textContent = `Delete ${agentId} with its history, settings and icon?`;
    confirm.hidden = !on;
    start.hidden = on;
    (on ? confirmBtn : start).focus();
  }

  async function doDelete() {
    const id = agentId;
    try {
      await api.deleteAgent(id);
      hooks.onDeleted(id);
    } catch (err) {
      msg.className = 'form-msg error';
      msg.textContent = `Not deleted: ${err.message}`;
      confirmBtn.focus();
    }
  }

  return {
    el,
    open(id) {
      agentId = id;
      confirm.hidden = true;
      start.hidden = false;
      msg.textContent = '';
    },
  };
}
