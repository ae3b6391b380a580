// The editing session: the confirmed book (commands in the order the relay delivers them) and
// the shown one (confirmed plus this pane's own pending commands), this pane's undo stack, and
// per-author history for undo on behalf of an author. Without co-editing both are one book.
import { PRESENCE } from './book.js';

const MAX_PARAMS = 65536;
const MAX_HISTORY = 500;
const enc = new TextEncoder();
const size = p => enc.encode(JSON.stringify(p)).length;

// A cells.set whose parameters exceed the limit, cut into row bands that fit.
export function split(cmd) {
  if (cmd.id !== 'cells.set' || size(cmd.params) <= MAX_PARAMS) return [cmd];
  const { values, ...rest } = cmd.params;
  if (values.length < 2) return [];  // one row alone too big: refused
  const half = values.length >> 1;
  return [...split({ id: cmd.id, params: { ...rest, values: values.slice(0, half) } }),
    ...split({ id: cmd.id, params: { ...rest, row: rest.row + half, values: values.slice(half) } })];
}

export class Session {
  constructor(book, { author, nonce, onChange }) {
    this.confirmed = book;
    this.shown = book;
    this.pending = [];
    this.undoStack = [];
    this.history = new Map();  // author -> [{cmd, inverse}]
    this.author = author || '';
    this.nonce = nonce;
    this.counter = 0;
    this.onChange = onChange || (() => {});
    this.coedit = false;
  }

  get book() { return this.shown; }

  enableCoedit() {
    if (this.coedit) return;
    this.coedit = true;
    this.shown = this.confirmed.clone();
  }

  remember(author, cmd, inverse) {
    if (!inverse || !inverse.length) return;
    let list = this.history.get(author);
    if (!list) this.history.set(author, list = []);
    list.push({ cmd, inverse });
    if (list.length > MAX_HISTORY) list.shift();
  }

  // Applies the user's commands to the shown book and returns what to emit (tagged, split).
  // `undoable` false for the inverses that undo itself emits.
  local(cmds, { undoable = true } = {}) {
    const out = [], inverses = [];
    for (const raw of cmds) {
      for (const c of split(raw)) {
        const cmd = { id: c.id, params: c.params };
        if (!PRESENCE.has(cmd.id)) {
          const inv = this.shown.inverse(cmd);
          try { this.shown.apply(cmd); } catch (_) { continue; }
          if (inv) inverses.unshift(...inv);
          if (!this.coedit) this.remember(this.author, cmd, inv);
        }
        cmd.origin = this.nonce + ':' + (++this.counter);
        if (this.coedit && !PRESENCE.has(cmd.id)) this.pending.push(cmd);
        out.push(cmd);
      }
    }
    if (undoable && inverses.length) this.undoStack.push(inverses);
    if (out.length) this.onChange();
    return out;
  }

  undo() {
    const step = this.undoStack.pop();
    return step ? this.local(step, { undoable: false }) : [];
  }

  // Commands in the global order; `author` is the message's author, a command's own `author`
  // wins. Malformed commands are skipped.
  remote(author, commands) {
    let rebuild = false, changed = false;
    const both = fn => this.confirmed.batch(() => this.shown.batch(fn));
    both(() => { for (const cmd of commands) {
      if (!cmd || typeof cmd !== 'object' || PRESENCE.has(cmd.id)) continue;
      if (typeof cmd.id !== 'string' || size(cmd.params || null) > MAX_PARAMS) continue;  // over the limits
      const who = typeof cmd.author === 'string' ? cmd.author : author;
      const k = cmd.origin ? this.pending.findIndex(p => p.origin === cmd.origin) : -1;
      const inv = this.confirmed.inverse(cmd);
      try { this.confirmed.apply(cmd); } catch (_) {
        // Refused here, so refused everywhere: the pane that sent it must drop it too.
        if (k >= 0) { this.pending.splice(k, 1); rebuild = true; }
        continue;
      }
      this.remember(who, cmd, inv);
      changed = true;
      if (!this.coedit) continue;  // one book: already applied
      if (k >= 0) { this.pending.splice(k, 1); if (k > 0) rebuild = true; continue; }
      if (this.pending.length) rebuild = true;
      else { try { this.shown.apply(cmd); } catch (_) { rebuild = true; } }
    } });
    if (rebuild) this.rebuild();
    if (changed) this.onChange();
  }

  rebuild() {
    const next = this.confirmed.clone();
    for (const p of this.pending) { try { next.apply(p); } catch (_) { /* no longer applies */ } }
    this.shown.free();
    this.shown = next;
  }

  // Reverts `author`'s last command whose cells still hold its values; returns the commands
  // to emit, and what was reverted or why nothing was.
  undoAuthor(author) {
    const list = this.history.get(author) || [];
    for (let i = list.length - 1; i >= 0; i--) {
      if (!this.shown.holds(list[i].cmd)) continue;
      const [entry] = list.splice(i, 1);
      return { commands: this.local(entry.inverse, { undoable: false }), reverted: entry.cmd.id };
    }
    return { commands: [], error: 'nothing to undo' };
  }
}
