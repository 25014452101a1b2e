// One tile per agent: built once, then updated field by field. The agent's name is a button
// that opens its pop-up; its accessible description is the tile's figures.
import { h, setText } from './dom.js';
import { ago, bytes, diskShare, duration, isNum, percent, rate, ratio } from './format.js';
import { busiestDisk, shareOf } from './hosts.js';
import { showIcon } from './api.js';
import { stateOf } from './state.js';

let tileCount = 0;

function bar(label) {
  const fill = h('span', { class: 'fill' });
  const value = h('span', { class: 'value' });
  const pct = h('span', { class: 'pct', 'aria-hidden': 'true' });
  const track = h('span', {
    class: 'track', role: 'meter', 'aria-label': label,
    'aria-valuemin': '0', 'aria-valuemax': '100',
  }, fill);
  const row = h('div', { class: 'metric' }, h('span', { class: 'label', text: label }), value, pct, track);
  return { row, fill, value, pct, track };
}

function fact(label) {
  const value = h('dd');
  const dt = h('dt', { text: label });
  const wrap = h('div', { class: 'fact', hidden: true }, dt, value);
  return { wrap, value };
}

// Writes a host name with break chances after its dots, hyphens and underscores, so that a
// long name wraps between its parts rather than inside a word.
export function setName(el, text) {
  if (el.dataset.text === text) return;
  el.dataset.text = text;
  const parts = text.split(/(?<=[._-])/);
  el.replaceChildren(...parts.flatMap((p, i) => (i ? [h('wbr'), p] : [p])));
}

export function stateText(st) {
  if (st.state === 'silent') return `silent ${duration(st.quiet)}`;
  return st.state;
}

export class Tile {
  constructor(id, onOpen) {
    this.id = id;
    this.iconVersion = 0;
    this.hasIcon = null; // unknown until the icon list is read
    const n = ++tileCount;
    this.icon = h('img', { class: 'icon', alt: '', width: 32, height: 32, decoding: 'async', hidden: true });
    this.placeholder = h('span', { class: 'icon placeholder', 'aria-hidden': 'true' });
    this.icon.addEventListener('error', () => {
      this.icon.hidden = true;
      this.placeholder.hidden = false;
    });
    this.icon.addEventListener('load', () => {
      this.icon.hidden = false;
      this.placeholder.hidden = true;
    });
    this.nameText = h('span', { class: 'name-text' });
    this.open = h('button', {
      type: 'button', class: 'open', 'aria-describedby': `tile-figures-${n}`,
      onclick: () => onOpen(id),
    }, this.nameText);
    this.name = h('h2', { class: 'host' }, this.open);
    this.status = h('span', { class: 'status' });
    this.badge = h('span', { class: 'badge', text: 'Alerts', hidden: true });
    this.addr = h('div', { class: 'addr' });
    this.seen = h('div', { class: 'seen' });
    this.cpu = bar('CPU');
    this.mem = bar('Memory');
    this.disk = bar('Disk');
    this.facts = {
      uptime: fact('Uptime'), temperature: fact('Temperature'),
      network: fact('Network'), smart: fact('Disk health'),
    };
    this.el = h('article', { class: 'tile', 'data-agent': id },
      h('header', {}, this.icon, this.placeholder, h('div', { class: 'names' }, this.name, this.addr),
        h('div', { class: 'flags' }, this.status, this.badge)),
      h('div', { class: 'figures', id: `tile-figures-${n}` },
        this.cpu.row, this.mem.row, this.disk.row,
        h('dl', { class: 'facts' }, Object.values(this.facts).map((f) => f.wrap)),
        this.seen));
    this.state = '';
  }

  // has: whether the server holds an icon (null: not known, so ask for it).
  setIcon(version, has = this.hasIcon) {
    this.iconVersion = version;
    this.hasIcon = has;
    if (has === false) {
      this.icon.removeAttribute('src');
      this.icon.hidden = true;
      this.placeholder.hidden = false;
      return;
    }
    showIcon(this.icon, this.id, version);
  }

  // Shows the alert badge of an agent whose alerts fire.
  setAlerting(on) {
    this.badge.hidden = !on;
    this.el.classList.toggle('alerting', !!on);
  }

  // Shows agent (the stored row plus the latest report, if any) under the display settings.
  render(agent, cfg) {
    const m = agent.metrics || {};
    const name = agent.hostname || agent.id;
    setName(this.nameText, name);
    this.el.title = name;
    setText(this.placeholder, (name || '?').slice(0, 1).toUpperCase());
    const addr = [agent.ip, agent.version ? `v${agent.version}` : ''].filter(Boolean).join(' · ');
    setText(this.addr, addr || '–');
    this.setAlerting(!!agent.alerting);

    const cpu = isNum(m.cpu_percent) ? m.cpu_percent : null;
    this.setBar(this.cpu, cpu, percent(cpu));
    this.cpu.row.dataset.level = cpu === null ? '' : cpu >= cfg.err_cpu ? 'err' : cpu >= cfg.warn_cpu ? 'warn' : 'ok';
    const memPct = ratio(m.memory_used, m.memory_total);
    this.setBar(this.mem, memPct, isNum(m.memory_used) ? `${bytes(m.memory_used)} / ${bytes(m.memory_total)}` : '–');
    // The fullest of the listed disks, or the report's own disk figures.
    const disk = busiestDisk(m);
    const diskPct = disk && disk.mountpoint ? shareOf(disk) : diskShare(m);
    this.setBar(this.disk, diskPct, disk ? `${disk.mountpoint ? `${disk.mountpoint} ` : ''}${bytes(disk.used)} / ${bytes(disk.total)}` : '–');
    this.disk.row.dataset.level = diskPct === null ? '' : diskPct >= cfg.warn_disk ? 'warn' : 'ok';

    this.setFact('uptime', isNum(m.uptime) ? duration(m.uptime) : null);
    this.setFact('temperature', isNum(m.temperature) ? `${m.temperature.toFixed(1)} °C` : null);
    let net = null;
    if (isNum(m.network_rx) || isNum(m.network_tx) || Array.isArray(m.interfaces)) {
      net = isNum(agent.rxRate) || isNum(agent.txRate)
        ? `↓ ${rate(agent.rxRate)}  ↑ ${rate(agent.txRate)}`
        : 'measuring…';
    }
    this.setFact('network', net);
    const s = m.smart && typeof m.smart === 'object' ? m.smart : null;
    this.setFact('smart', s ? (s.passed ? 'passed' : 'FAILED') : null);
    if (s) this.facts.smart.wrap.dataset.level = s.passed ? 'ok' : 'err';
  }

  setBar(b, pct, text) {
    setText(b.value, text);
    setText(b.pct, pct === null ? '–' : `${Math.round(pct)} %`);
    const w = pct === null ? 0 : Math.max(0, Math.min(100, pct));
    // A transform, unlike a width, changes without a new layout.
    b.fill.style.transform = `scaleX(${w / 100})`;
    b.track.setAttribute('aria-valuenow', String(Math.round(w)));
    b.track.setAttribute('aria-valuetext', pct === null ? 'no figure' : `${Math.round(w)} %`);
  }

  setFact(key, text) {
    const f = this.facts[key];
    f.wrap.hidden = text === null;
    if (text !== null) setText(f.value, text);
  }

  // Judges the agent's state again (an agent falls silent without any event) and marks the
  // tile when it changed. Returns the state. Cheap: it writes to the page only on a change.
  judge(agent, now) {
    const st = stateOf(agent, now);
    if (st.state !== this.state) {
      this.state = st.state;
      this.el.dataset.state = st.state;
      this.el.classList.toggle('offline', st.state === 'offline');
    }
    return st;
  }

  // judge, then the texts that change with time alone: the state with how long, the name's
  // label and "last seen". Returns the state.
  tick(agent, now) {
    const st = this.judge(agent, now);
    setText(this.status, stateText(st));
    const name = agent.hostname || agent.id;
    const label = `${name}, ${st.state}${agent.alerting ? ', alerts firing' : ''}`;
    if (this.open.getAttribute('aria-label') !== label) this.open.setAttribute('aria-label', label);
    setText(this.seen, `Last seen ${ago(agent.last_seen, now)}`);
    return st.state;
  }
}
