// The detail pop-up of one agent: its history charts, collection settings, icon and deletion,
// each a part of its own.
import { h } from './dom.js';
import { buildHistory } from './charts.js';
import { buildAgentConfig } from './agentconfig.js';
import { buildIconForm } from './iconform.js';
import { buildDeletion } from './deletion.js';
import { buildHostDetail } from './hostdetail.js';

function subtitle(agent, stateText) {
  return [agent.ip, agent.version ? `v${agent.version}` : '', stateText].filter(Boolean).join(' · ');
}

// hooks: onDeleted(id), onIconChanged(id, version), icon(id) -> { version, has },
// onClosed(id), stateText(agent).
export function buildDetail(dialog, hooks) {
  let agentId = null;
  const title = h('h2', { class: 'detail-title', id: 'detail-title' });
  const sub = h('p', { class: 'detail-sub' });
  const closeBtn = h('button', { type: 'button', class: 'close', 'aria-label': 'Close', text: '×', onclick: () => dialog.close() });
  const history = buildHistory();
  const host = buildHostDetail();
  const config = buildAgentConfig();
  const icon = buildIconForm(hooks);
  const deletion = buildDeletion({ onDeleted: (id) => hooks.onDeleted(id) });
  const body = h('div', { class: 'detail-body' },
    history.el, host.el, h('section', {}, config.el), h('section', {}, icon.el), deletion.el);
  dialog.setAttribute('aria-labelledby', 'detail-title');
  dialog.removeAttribute('aria-label');
  dialog.append(h('div', { class: 'detail' }, h('header', {}, h('div', {}, title, sub), closeBtn), body));

  dialog.addEventListener('close', () => {
    const id = agentId;
    history.close();
    host.close();
    agentId = null;
    if (id !== null) hooks.onClosed(id);
  });

  return {
    get agentId() { return agentId; },

    open(agent, cfg) {
      agentId = agent.id;
      title.textContent = agent.hostname || agent.id;
      sub.textContent = subtitle(agent, hooks.stateText(agent));
      dialog.style.width = `min(${cfg.popup_detail_w}px, calc(100vw - 16px))`;
      dialog.style.height = `min(${cfg.popup_detail_h}px, calc(100dvh - 16px))`;
      deletion.open(agent.id);
      const ic = hooks.icon(agent.id);
      icon.open(agent.id, ic.version, ic.has);
      if (!dialog.open) dialog.showModal();
      closeBtn.focus();
      history.open(agent.id, cfg);
      host.open(agent.id, agent.metrics, cfg);
      config.load(agent.id);
    },

    close() {
      if (dialog.open) dialog.close();
    },

    push(metrics, ts) {
      history.push(metrics, ts);
      host.push(metrics, ts);
    },

    updateHeader(agent) {
      sub.textContent = subtitle(agent, hooks.stateText(agent));
    },
  };
}
