// One tile per agent: built once, then updated field by field.
import { h, setText } from './dom.js';
import { ago, bytes, duration, isNum, percent, ratio } from './format.js';
import { showIcon } from './api.js';

function bar(label) {
  const fill = h('span', { class: 'fill' });
  const value = h('span', { class: 'value' });
  const track = h('span', {
    class: 'track', role: 'progressbar', 'aria-label': label,
    'aria-valuemin': '0', 'aria-valuemax': '100',
  }, fill);
  const row = h('div', { class: 'metric' }, h('span', { class: 'label', text: label }), value, track);
  return { row, fill, value, track };
}

function fact(label) {
  const value = h('dd');
  const dt = h('dt', { text: label });
  const wrap = h('div', { class: 'fact', hidden: true }, dt, value);
  return { wrap, value };
}

export class Tile {
  constructor(id, onOpen) {
    this.id = id;
    this.iconVersion = 0;
    this.icon = h('img', { class: 'icon', alt: '', width: 32, height: 32, decoding: 'async' });
    this.placeholder = h('span', { class: 'icon placeholder', 'aria-hidden': 'true' });
    this.icon.addEventListener('error', () => {
      this.icon.hidden = true;
      this.placeholder.hidden = false;
    });
    this.icon.addEventListener('load', () => {
      this.icon.hidden = false;
      this.placeholder.hidden = true;
    });
    this.icon.hidden = true;
    this.name = h('h2', { class: 'host' });
    this.status = h('span', { class: 'status' });
    this.addr = h('div', { class: 'addr' });
    this.seen = h('div', { class: 'seen' });
    this.cpu = bar('CPU');
    this.mem = bar('Memory');
    this.disk = bar('Disk');
    this.facts = {
      uptime: fact('Uptime'), temperature: fact('Temperature'),
      network: fact('Network'), smart: fact('Disk health'),
    };
    this.el = h('article', {
      class: 'tile', tabindex: '0', role: 'button', 'data-agent': id,
      onclick: () => onOpen(id),
      onkeydown: (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen(id);
        }
      },
    },
    h('header', {}, this.icon, this.placeholder, h('div', { class: 'names' }, this.name, this.addr), this.status),
    this.cpu.row, this.mem.row, this.disk.row,
    h('dl', { class: 'facts' }, Object.values(this.facts).map((f) => f.wrap)),
    this.seen);
    this.setIcon(0);
  }

  setIcon(version) {
    this.iconVersion = version;
    showIcon(this.icon, this.id, version);
  }

  // Shows agent (the stored row plus the latest report, if any) under the display settings.
  render(agent, cfg) {
    const m = agent.metrics || {};
    setText(this.name, agent.hostname || agent.id);
    this.el.setAttribute('aria-label', `${agent.hostname || agent.id}, ${agent.status || 'unknown'}`);
    setText(this.placeholder, (agent.hostname || agent.id || '?').slice(0, 1).toUpperCase());
    const addr = [agent.ip, agent.version ? `v${agent.version}` : ''].filter(Boolean).join(' · ');
    setText(this.addr, addr || '–');
    const offline = agent.status !== 'online';
    setText(this.status, agent.status || 'unknown');
    this.el.classList.toggle('offline', offline);

    const cpu = isNum(m.cpu_percent) ? m.cpu_percent : null;
    this.setBar(this.cpu, cpu, percent(cpu));
    this.cpu.row.dataset.level = cpu === null ? '' : cpu >= cfg.err_cpu ? 'err' : cpu >= cfg.warn_cpu ? 'warn' : 'ok';
    const memPct = ratio(m.memory_used, m.memory_total);
    this.setBar(this.mem, memPct, isNum(m.memory_used) ? `${bytes(m.memory_used)} / ${bytes(m.memory_total)}` : '–');
    const diskPct = ratio(m.hdd_used, m.hdd_total);
    this.setBar(this.disk, diskPct, isNum(m.hdd_used) ? `${bytes(m.hdd_used)} / ${bytes(m.hdd_total)}` : '–');
    this.disk.row.dataset.level = diskPct === null ? '' : diskPct >= cfg.warn_disk ? 'warn' : 'ok';

    this.setFact('uptime', isNum(m.uptime) ? duration(m.uptime) : null);
    this.setFact('temperature', isNum(m.temperature) ? `${m.temperature.toFixed(1)} °C` : null);
    const net = isNum(m.network_rx) || isNum(m.network_tx)
      ? `↓ ${isNum(m.network_rx) ? bytes(m.network_rx) : '–'}  ↑ ${isNum(m.network_tx) ? bytes(m.network_tx) : '–'}`
      : null;
    this.setFact('network', net);
    const s = m.smart && typeof m.smart === 'object' ? m.smart : null;
    this.setFact('smart', s ? (s.passed ? 'passed' : 'FAILED') : null);
    if (s) this.facts.smart.wrap.dataset.level = s.passed ? 'ok' : 'err';
  }

  setBar(b, pct, text) {
    setText(b.value, text);
    const w = pct === null ? 0 : Math.max(0, Math.min(100, pct));
    // A transform, unlike a width, changes without a new layout.
    b.fill.style.transform = `scaleX(${w / 100})`;
    b.track.setAttribute('aria-valuenow', String(Math.round(w)));
  }

  setFact(key, text) {
    const f = this.facts[key];
    f.wrap.hidden = text === null;
    if (text !== null) setText(f.value, text);
  }

  tick(lastSeen, now) {
    setText(this.seen, `Last seen ${ago(lastSeen, now)}`);
  }
}
