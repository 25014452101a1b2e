// The tiles' grid, cut into chunks of a few whole rows each. Every chunk is a grid of its own
// with the same columns, so the tiles line up as in one grid; but a chunk off screen is not
// laid out, styled or painted at all (content-visibility), and a tile that changes lays out
// its own chunk, not thousands of tiles. With 5,000 agents the page then lays out, watches
// and paints a few hundred boxes instead of every tile, and scrolls at the screen's rate.
//
// Which chunks are on screen or near it is watched (one observer over the chunks, not the
// tiles): only their tiles are drawn as reports come; the others are marked and drawn when
// their chunk comes near.
import { h } from './dom.js';

// Rows per chunk: about a screen's height of tiles, or of list lines.
const TILE_ROWS = 4;
const LIST_ROWS = 24;

export class TileGrid {
  // onNear(tiles) is called with the tiles of chunks that came near the screen.
  constructor(container, onNear) {
    this.container = container;
    this.onNear = onNear;
    this.order = []; // every tile, in the order shown (hidden ones included)
    this.chunks = []; // { el, tiles: [] } in order
    this.chunkOf = new Map(); // tile -> its chunk
    this.byEl = new WeakMap(); // chunk element -> chunk
    this.near = new Set(); // chunks on screen or near it
    this.columns = 0;
    this.list = false;
    this.dirty = false;
    // A row of the grid's columns with no tiles, from which the column count is read.
    this.probe = h('div', { class: 'grid-probe', 'aria-hidden': 'true' });
    container.append(this.probe);
    this.observer = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => this.onIntersect(entries), { rootMargin: '100% 0px' })
      : null;
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (this.readColumns()) this.update();
      }).observe(this.probe);
    }
  }

  // Whether the count of columns changed since the last reading.
  readColumns() {
    const tracks = getComputedStyle(this.probe).gridTemplateColumns;
    const n = Math.max(1, tracks && tracks !== 'none' ? tracks.trim().split(/\s+/).length : 1);
    if (n === this.columns) return false;
    this.columns = n;
    this.dirty = true;
    return true;
  }

  setList(on) {
    if (this.list === on) return;
    this.list = on;
    this.container.classList.toggle('list', on);
    this.readColumns();
    this.dirty = true;
  }

  // The columns may have changed with the settings (tile width, font size).
  refreshColumns() {
    this.readColumns();
  }

  add(t) {
    this.order.push(t);
    this.dirty = true;
  }

  remove(t) {
    const i = this.order.indexOf(t);
    if (i >= 0) this.order.splice(i, 1);
    const c = this.chunkOf.get(t);
    if (c) c.tiles.splice(c.tiles.indexOf(t), 1);
    this.chunkOf.delete(t);
    t.el.remove();
    this.dirty = true;
  }

  // Shows tiles in that order; true when it changed.
  setOrder(tiles) {
    let same = tiles.length === this.order.length;
    for (let i = 0; same && i < tiles.length; i++) same = tiles[i] === this.order[i];
    if (same) return false;
    this.order = tiles;
    this.dirty = true;
    return true;
  }

  // Shows or hides a tile; a change moves the chunks' boundaries.
  setHidden(t, hidden) {
    if (t.hidden === hidden) return;
    t.hidden = hidden; // read back without asking the page
    t.el.hidden = hidden;
    this.dirty = true;
  }

  isNear(t) {
    if (!this.observer) return true;
    const c = this.chunkOf.get(t);
    return c ? this.near.has(c) : false;
  }

  // The tiles of the chunks on screen or near it.
  *nearTiles() {
    if (!this.observer) {
      yield* this.order;
      return;
    }
    for (const c of this.near) yield* c.tiles;
  }

  // The shown tile after t in the order, else the one before; null when none.
  neighbourOf(t) {
    const i = this.order.indexOf(t);
    if (i < 0) return null;
    for (let j = i + 1; j < this.order.length; j++) if (!this.order[j].hidden) return this.order[j];
    for (let j = i - 1; j >= 0; j--) if (!this.order[j].hidden) return this.order[j];
    return null;
  }

  // Puts each tile into its chunk: whole rows of shown tiles per chunk, hidden tiles with
  // the shown ones before them. Only chunks whose tiles changed are written to.
  update() {
    if (!this.dirty) return;
    this.dirty = false;
    if (this.columns === 0) this.readColumns();
    const size = Math.max(1, this.columns) * (this.list ? LIST_ROWS : TILE_ROWS);
    const want = [];
    let cur = null;
    let shown = 0;
    for (const t of this.order) {
      const visible = !t.hidden;
      if (!cur || (visible && shown === size)) {
        cur = [];
        want.push(cur);
        shown = 0;
      }
      cur.push(t);
      if (visible) shown++;
    }
    const came = [];
    for (let k = 0; k < want.length; k++) {
      let c = this.chunks[k];
      if (!c) {
        c = { el: h('div', { class: 'chunk' }), tiles: [] };
        this.byEl.set(c.el, c);
        this.chunks.push(c);
        this.container.append(c.el);
        this.observer?.observe(c.el);
      }
      const tiles = want[k];
      let same = tiles.length === c.tiles.length;
      for (let i = 0; same && i < tiles.length; i++) same = tiles[i] === c.tiles[i];
      if (same) continue;
      c.tiles = tiles;
      c.el.replaceChildren(...tiles.map((t) => t.el));
      const rows = Math.ceil(tiles.filter((t) => !t.hidden).length / Math.max(1, this.columns));
      c.el.style.setProperty('--rows', String(rows));
      for (const t of tiles) {
        if (this.chunkOf.get(t) !== c) {
          this.chunkOf.set(t, c);
          if (this.near.has(c)) came.push(t);
        }
      }
    }
    while (this.chunks.length > want.length) {
      const c = this.chunks.pop();
      c.gone = true;
      this.observer?.unobserve(c.el);
      this.near.delete(c);
      c.el.remove();
    }
    if (came.length) this.onNear(came);
  }

  onIntersect(entries) {
    const came = [];
    for (const e of entries) {
      const c = this.byEl.get(e.target);
      if (!c || c.gone) continue;
      if (e.isIntersecting) {
        if (!this.near.has(c)) {
          this.near.add(c);
          came.push(...c.tiles);
        }
      } else {
        this.near.delete(c);
      }
    }
    if (came.length) this.onNear(came);
  }
}
