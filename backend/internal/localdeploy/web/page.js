// skiffd's live page: the publishes, a publish's stages, and the selected
// stage's log as it grows. Everything comes from skiffd itself: the JSON of
// /page/ and the API's log event stream, read with fetch so that the token
// travels in a header (an EventSource cannot send one).
//
// ansi_up.js is vendored unchanged from the ansi_up package (MIT, see
// /ansi_up.LICENSE); the subclass below makes it emit classes only, since
// the page's Content-Security-Policy refuses style attributes.
import { AnsiUp } from "/ansi_up.js";

const STREAM = "/api/deployment/publish/logs/sse";
const TOKEN_KEY = "skiffd.token";
const ROW = 18; // px, the height of a log row (--row in page.css)
// A long log is shown from its last TAIL bytes; "show earlier" adds as much
// again. As new lines come, lines beyond MAX_LINES (twice that while the
// user reads higher up) are let go from the top, so a tab that stays on a
// growing log for hours stays small.
const TAIL = 4 << 20;
const MAX_LINES = 150000;
const MAX_MATCHES = 100000;
const MAX_EVENT = 1 << 20;
// The list and a publish are asked for again as soon as skiffd answers: it
// holds a request that has seen the latest state until something changes.
// Durations of what runs are counted on in the page meanwhile.
const TICK_MS = 1000;
const POLL_RETRY_MS = 2000;
const RETRY_MS = [500, 1000, 2000, 4000, 5000];
const MAX_RETRIES = 200;

const $ = (sel, root = document) => root.querySelector(sel);

// Builds an element: h("td", { class: "x", onclick: f }, "text", child).
function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c !== undefined && c !== null && c !== false) el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

// ---- talking to skiffd

const token = () => sessionStorage.getItem(TOKEN_KEY) || "";

function headers(extra = {}) {
  const t = token();
  return t ? { ...extra, Authorization: "Bearer " + t } : extra;
}

async function getJson(path, signal) {
  const res = await fetch(path, { headers: headers(), cache: "no-store", signal });
  const body = await res.json().catch(() => ({}));
  if (!res.ok) throw Object.assign(new Error(body.error || res.statusText), { status: res.status });
  return body;
}

// ---- text

function duration(ms) {
  if (!(ms >= 0)) return "";
  const s = ms / 1000;
  if (s < 60) return s.toFixed(1) + "s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + "m " + String(Math.floor(s % 60)).padStart(2, "0") + "s";
  return Math.floor(m / 60) + "h " + String(m % 60).padStart(2, "0") + "m";
}

function clock(ms) {
  if (!ms) return "—";
  const d = new Date(ms);
  const time = d.toLocaleTimeString([], { hour12: false });
  return d.toDateString() === new Date().toDateString() ? time : d.toLocaleDateString() + " " + time;
}

// Milliseconds of something that started at start and ended at end (0: not
// yet), by skiffd's clock (now, when the answer was made, plus the time
// since).
function elapsed(start, end, serverNow, fetchedAt) {
  if (!start) return -1;
  return (end || serverNow + (Date.now() - fetchedAt)) - start;
}

// A duration that goes on counting while it runs (see tickDurations).
function durSpan(start, end, cls = "dur") {
  return h("span", { class: cls, "data-start": start, "data-end": end }, duration(elapsed(start, end, app.now, app.fetchedAt)));
}

// Only the durations' texts change between answers: the rest of the view
// stays as it is, so a click on it is never lost to a redraw.
function tickDurations() {
  for (const el of document.querySelectorAll("[data-start]")) {
    el.textContent = duration(elapsed(Number(el.dataset.start), Number(el.dataset.end), app.now, app.fetchedAt));
  }
}

const ICONS = { queued: "○", running: "◐", done: "✓", published: "✓", failed: "✗", skipped: "⊘" };

// What a line shows: a carriage return inside it (a progress bar) leaves
// only its last state.
function lastState(line) {
  if (line.endsWith("\r")) line = line.slice(0, -1);
  const cr = line.lastIndexOf("\r");
  return cr < 0 ? line : line.slice(cr + 1);
}

// eslint-disable-next-line no-control-regex
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-_]/g;
const plain = (line) => line.replace(ESCAPES, "");

// ---- ANSI: ansi_up's parser, classes instead of style attributes

class Ansi extends AnsiUp {
  constructor() {
    super();
    this.use_classes = true;
    this.marks = null; // [{at, cur}] of the line being made, by plain-text index
    this.qlen = 0;
    this.pos = 0;
  }
  state() {
    return { fg: this.fg, bg: this.bg, b: this.bold, f: this.faint, i: this.italic, u: this.underline };
  }
  plainState() {
    return !this.fg && !this.bg && !this.bold && !this.faint && !this.italic && !this.underline;
  }
  setState(s) {
    this.fg = s ? s.fg : null;
    this.bg = s ? s.bg : null;
    this.bold = !!(s && s.b);
    this.faint = !!(s && s.f);
    this.italic = !!(s && s.i);
    this.underline = !!(s && s.u);
    this._buffer = "";
  }
  // The text of a fragment with the search's matches marked; a match that
  // spans a change of colour is not marked.
  marked(txt) {
    const start = this.pos;
    this.pos += txt.length;
    if (!this.marks) return this.escape_txt_for_html(txt);
    let out = "";
    let at = 0;
    for (const m of this.marks) {
      const from = m.at - start;
      if (from < at || from + this.qlen > txt.length) continue;
      out += this.escape_txt_for_html(txt.slice(at, from));
      out += (m.cur ? '<mark class="cur">' : "<mark>") + this.escape_txt_for_html(txt.slice(from, from + this.qlen)) + "</mark>";
      at = from + this.qlen;
    }
    return out + this.escape_txt_for_html(txt.slice(at));
  }
  transform_to_html(fragment) {
    const txt = fragment.text;
    if (txt.length === 0) return "";
    const classes = [];
    if (fragment.bold) classes.push("b");
    if (fragment.faint) classes.push("f");
    if (fragment.italic) classes.push("i");
    if (fragment.underline) classes.push("u");
    const data = [];
    for (const [c, kind] of [[fragment.fg, "fg"], [fragment.bg, "bg"]]) {
      if (!c) continue;
      if (c.class_name !== "truecolor") classes.push(c.class_name + "-" + kind);
      else data.push(`data-${kind}="${c.rgb.join(",")}"`);
    }
    const body = this.marked(txt);
    if (!classes.length && !data.length) return body;
    const cls = classes.length ? ` class="${classes.join(" ")}"` : "";
    return `<span${cls}${data.length ? " " + data.join(" ") : ""}>${body}</span>`;
  }
  // Links in the log are shown as their text: the page opens nothing.
  process_hyperlink(pkt) {
    return this.marked(pkt.text);
  }
}

// Colours outside the palette are set through the style object, which the
// Content-Security-Policy allows (attributes it does not).
function paintRgb(root) {
  for (const el of root.querySelectorAll("[data-fg],[data-bg]")) {
    if (el.dataset.fg) el.style.color = `rgb(${el.dataset.fg})`;
    if (el.dataset.bg) el.style.backgroundColor = `rgb(${el.dataset.bg})`;
  }
}

// A whole line as the log keeps it: its last state after carriage returns.
// The ANSI state at its start goes into states (by line number n) when it is
// not plain; the converter runs over the line only when it has escapes.
function keepLine(ansi, states, n, raw) {
  const line = lastState(raw);
  if (!ansi.plainState()) states.set(n, ansi.state());
  if (line.includes("\x1b")) {
    ansi.ansi_to_html(line);
    ansi._buffer = ""; // an escape cut short ends with its line
  }
  return line;
}

// ---- the log of one stage

class LogView {
  constructor(ctx, stage) {
    this.ctx = ctx; // {projectId, env, service, starts: ids and sizes of the stages before}
    this.stage = stage; // {id, name, size}
    this.lines = []; // raw text of whole lines
    this.partial = ""; // the line being written
    this.first = 1; // number of lines[0]
    this.startOffset = 0; // byte offset of lines[0]
    this.offset = 0; // bytes received: where a reconnection resumes
    this.states = new Map(); // line number -> ANSI state at its start, when not plain
    this.ansi = new Ansi();
    this.render = new Ansi();
    this.following = true;
    this.ended = false;
    this.failed = false;
    this.query = "";
    this.matches = [];
    this.cur = -1;
    this.hl = null; // [from, to] line numbers
    this.abort = null;
    this.retries = 0;
    this.closed = false;
    this.build();
  }

  build() {
    this.el = h("section", { class: "logbox", "data-stage": this.stage.id },
      h("div", { class: "bar" },
        h("span", { class: "title" }, `${this.ctx.service} · ${this.stage.name}`),
        (this.streamEl = h("span", { class: "stream", role: "status" }, "connecting…")),
        h("span", { class: "grow" }),
        (this.searchEl = h("input", { type: "search", placeholder: "Search the log", "aria-label": "Search the log" })),
        (this.countEl = h("span", { class: "count muted" }, "")),
        h("button", { class: "prev", title: "Previous match (Shift+Enter)", onclick: () => this.step(-1) }, "↑"),
        h("button", { class: "next", title: "Next match (Enter)", onclick: () => this.step(1) }, "↓"),
        (this.followEl = h("button", { class: "follow", onclick: () => this.setFollow(!this.following) }))),
      (this.box = h("div", { class: "log", tabindex: "0" },
        (this.earlierEl = h("button", { class: "earlier", hidden: true, onclick: () => this.earlier() }, "Show earlier lines")),
        (this.sizer = h("div", { class: "sizer" })),
        (this.rowsEl = h("div", { class: "rows" })))));
    let timer = 0;
    this.searchEl.addEventListener("input", () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.search(this.searchEl.value), 150);
    });
    this.searchEl.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      clearTimeout(timer);
      if (this.searchEl.value.toLowerCase() !== this.query) this.search(this.searchEl.value);
      else this.step(e.shiftKey ? -1 : 1);
    });
    // At the end the log follows; a scroll up pauses it. Scrolls the page
    // makes itself go down to the end, or pause first (search, #L links).
    this.lastTop = 0;
    this.box.addEventListener("scroll", () => {
      const top = this.box.scrollTop;
      const bottom = top + this.box.clientHeight >= this.box.scrollHeight - ROW;
      if (bottom && !this.following) this.setFollow(true, false);
      else if (!bottom && this.following && top < this.lastTop - 2) this.setFollow(false, false);
      this.lastTop = top;
      this.schedule();
    });
    this.rowsEl.addEventListener("click", (e) => {
      const a = e.target.closest("a.ln");
      if (!a || !e.shiftKey || !this.hl) return;
      e.preventDefault();
      const n = Number(a.dataset.n);
      location.hash = `#L${Math.min(this.hl[0], n)}-L${Math.max(this.hl[0], n)}`;
    });
    this.setFollow(true, false);
  }

  get rows() {
    return this.lines.length + (this.partial ? 1 : 0);
  }

  setFollow(on, scroll = true) {
    this.following = on;
    this.followEl.className = "follow " + (on ? "on" : "off");
    this.followEl.textContent = on ? "● Following" : "❚❚ Paused: scroll to the end or click to follow";
    if (on && scroll) this.toBottom();
  }

  // The page's own scrolls move lastTop too: their scroll event may come
  // after the user's next one, which must then be seen as a scroll up.
  setScroll(top) {
    this.box.scrollTop = top;
    this.lastTop = this.box.scrollTop;
  }

  toBottom() {
    this.setScroll(this.box.scrollHeight);
    this.schedule();
  }

  setStream(text, cls = "") {
    this.streamEl.textContent = text;
    this.streamEl.className = "stream " + cls;
  }

  // Opens the stage's log: at its start, or at the start of a line near the
  // end of a long one.
  async open() {
    if (this.stage.size > TAIL) {
      try {
        const m = await getJson(this.logStartUrl(this.stage.size, TAIL));
        this.first = m.line + 1;
        this.startOffset = this.offset = m.offset;
      } catch (e) {
        if (this.closed) return;
        this.setStream("cannot open the log: " + e.message, "retry");
      }
    }
    this.earlierEl.hidden = this.startOffset === 0;
    this.follow();
  }

  logStartUrl(before, tail) {
    const c = this.ctx;
    const q = new URLSearchParams({ projectId: c.projectId, env: c.env, service: c.service, stage: this.stage.id, before, tail });
    return "/page/logstart?" + q;
  }

  streamUrl(offset) {
    const c = this.ctx;
    const q = new URLSearchParams({ projectId: c.projectId, env: c.env, service: c.service });
    for (const s of c.starts) q.append("stageStarts", `${s.id}_${s.size}`);
    q.append("stageStarts", `${this.stage.id}_${offset}`);
    return STREAM + "?" + q;
  }

  // Reads the event stream from offset, handing each log piece of this
  // stage to onText(text, totalSize, last); resolves when the stage's log
  // has ended (true) or the stream broke off (false).
  async read(offset, onText, abort) {
    const res = await fetch(this.streamUrl(offset), { headers: headers({ Accept: "text/event-stream" }), signal: abort.signal, cache: "no-store" });
    if (!res.ok || !res.body) throw new Error("HTTP " + res.status);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = "";
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return false;
      buf += decoder.decode(value, { stream: true });
      // skiffd's events are far smaller; a stream that never ends one is cut.
      if (buf.length > MAX_EVENT && buf.indexOf("\n\n") < 0) throw new Error("an event of the stream is over 1 MiB");
      let end;
      while ((end = buf.indexOf("\n\n")) >= 0) {
        const event = buf.slice(0, end);
        buf = buf.slice(end + 2);
        let name = "";
        let data = "";
        for (const line of event.split("\n")) {
          if (line.startsWith("event:")) name = line.slice(6).trim();
          else if (line.startsWith("data:")) data += line.slice(5).trimStart();
        }
        if (name === "close") return true;
        if (!data) continue;
        const rsp = JSON.parse(data);
        const header = rsp.header || rsp.Header;
        if (header && header.code) throw Object.assign(new Error(header.message || "refused"), { fatal: true });
        for (const log of rsp.publish_logs || []) {
          if (String(log.stage_id) !== String(this.stage.id)) continue;
          const item = log.item || {};
          const last = !item.has_next;
          if (onText(item.log || "", Number(log.total_size || 0), last, !!item.has_error) === false) return true;
          if (last) return true;
        }
      }
    }
  }

  async follow() {
    while (!this.closed && !this.ended) {
      this.abort = new AbortController();
      this.setStream(this.retries ? "reconnecting…" : "live", this.retries ? "retry" : "");
      try {
        const ended = await this.read(this.offset, (text, total, last, failed) => {
          if (this.retries) {
            this.retries = 0;
            this.setStream("live");
          }
          if (total > this.offset) {
            this.append(text);
            this.offset = total;
          }
          if (last) {
            this.ended = true;
            this.failed = failed;
          }
        }, this.abort);
        if (ended) this.ended = true;
      } catch (e) {
        if (this.closed || e.name === "AbortError") return;
        if (e.fatal) {
          this.setStream(e.message, "retry");
          return;
        }
      }
      if (this.ended) break;
      if (++this.retries > MAX_RETRIES) {
        this.setStream("disconnected: reload the page to try again", "retry");
        return;
      }
      this.setStream("reconnecting…", "retry");
      await new Promise((r) => setTimeout(r, RETRY_MS[Math.min(this.retries, RETRY_MS.length) - 1]));
    }
    if (!this.closed && this.ended) {
      if (this.partial) {
        this.push(this.partial);
        this.partial = "";
      }
      this.setStream(this.failed ? "ended: the stage failed" : "ended");
      this.changed();
    }
  }

  close() {
    this.closed = true;
    if (this.abort) this.abort.abort();
  }

  append(text) {
    const parts = (this.partial + text).split("\n");
    this.partial = parts.pop();
    for (const line of parts) this.push(line);
    const cap = this.following ? MAX_LINES : 2 * MAX_LINES;
    if (this.lines.length > cap) this.trim(this.lines.length - Math.floor(cap * 0.9));
    this.changed();
  }

  push(raw) {
    this.lines.push(keepLine(this.ansi, this.states, this.first + this.lines.length, raw));
    if (this.query && this.matches.length < MAX_MATCHES) this.find(this.lines.length - 1);
  }

  trim(n) {
    const dropped = this.lines.splice(0, n);
    this.startOffset += new TextEncoder().encode(dropped.join("\n") + "\n").length;
    for (let k = this.first; k < this.first + n; k++) this.states.delete(k);
    this.first += n;
    this.earlierEl.hidden = false;
    // What is in view stays in view.
    if (!this.following) this.setScroll(Math.max(0, this.box.scrollTop - n * ROW));
    if (this.query) {
      const before = this.matches.length;
      this.matches = this.matches.filter((m) => m.line >= this.first);
      this.cur = Math.max(this.matches.length ? 0 : -1, this.cur - (before - this.matches.length));
      this.showCount();
    }
  }

  // The TAIL bytes before the first line shown, put in front of it.
  async earlier() {
    if (this.loadingEarlier || this.startOffset === 0) return;
    this.loadingEarlier = true;
    this.earlierEl.textContent = "Loading earlier lines…";
    try {
      const m = await getJson(this.logStartUrl(this.startOffset, TAIL));
      const want = this.first - 1 - m.line;
      if (want <= 0) return;
      const got = [];
      let partial = "";
      const abort = new AbortController();
      await this.read(m.offset, (text) => {
        const parts = (partial + text).split("\n");
        partial = parts.pop();
        got.push(...parts);
        return got.length < want;
      }, abort);
      abort.abort();
      got.length = Math.min(got.length, want);
      const ansi = new Ansi();
      const states = new Map();
      const lines = got.map((raw, i) => keepLine(ansi, states, m.line + 1 + i, raw));
      for (const [k, v] of states) this.states.set(k, v);
      this.lines = lines.concat(this.lines);
      this.first = m.line + 1;
      this.startOffset = m.offset;
      this.box.scrollTop += lines.length * ROW;
      if (this.query) this.search(this.query);
    } catch (e) {
      if (e.name !== "AbortError") this.setStream("cannot load earlier lines: " + e.message, "retry");
    } finally {
      this.loadingEarlier = false;
      this.earlierEl.textContent = "Show earlier lines";
      this.earlierEl.hidden = this.startOffset === 0;
      this.changed();
    }
  }

  lineText(i) {
    return i < this.lines.length ? this.lines[i] : lastState(this.partial);
  }

  // ---- search

  find(i) {
    const text = plain(this.lineText(i)).toLowerCase();
    for (let at = text.indexOf(this.query); at >= 0 && this.matches.length < MAX_MATCHES; at = text.indexOf(this.query, at + this.query.length)) {
      this.matches.push({ line: this.first + i, at });
    }
  }

  search(q) {
    this.query = q.toLowerCase();
    this.matches = [];
    this.cur = -1;
    if (this.query) for (let i = 0; i < this.lines.length && this.matches.length < MAX_MATCHES; i++) this.find(i);
    if (this.matches.length) this.step(1);
    else this.showCount();
    this.schedule();
  }

  step(d) {
    if (!this.matches.length) return;
    this.cur = (this.cur + d + this.matches.length) % this.matches.length;
    this.setFollow(false, false);
    this.reveal(this.matches[this.cur].line);
    this.showCount();
  }

  showCount() {
    const n = this.matches.length;
    const total = n >= MAX_MATCHES ? MAX_MATCHES + "+" : String(n);
    this.countEl.textContent = !this.query ? "" : n ? `${this.cur + 1} of ${total}` : "no match";
    this.countEl.dataset.count = this.query ? String(n) : "";
  }

  // ---- lines by number (#L12, #L12-L20)

  highlight(from, to) {
    this.hl = [from, to];
    this.setFollow(false, false);
    this.pendingHl = !this.reveal(from);
    this.schedule();
  }

  // Scrolls line n into the middle of the view; false when it is not loaded.
  reveal(n) {
    const i = n - this.first;
    if (i < 0 || i >= this.rows) return false;
    this.setScroll(Math.max(0, i * ROW - this.box.clientHeight / 2 + this.earlierHeight()));
    this.schedule();
    return true;
  }

  earlierHeight() {
    return this.earlierEl.hidden ? 0 : this.earlierEl.offsetHeight;
  }

  // ---- drawing: only the rows in view

  changed() {
    if (this.pendingHl && this.hl) this.pendingHl = !this.reveal(this.hl[0]);
    if (this.following) this.toBottom();
    this.schedule();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  draw() {
    const top = this.earlierHeight();
    this.sizer.style.height = this.rows * ROW + "px";
    const from = Math.max(0, Math.floor((this.box.scrollTop - top) / ROW) - 30);
    const to = Math.min(this.rows, from + Math.ceil(this.box.clientHeight / ROW) + 60);
    this.rowsEl.style.top = top + from * ROW + "px";
    const byLine = new Map();
    if (this.query) {
      for (let k = 0; k < this.matches.length; k++) {
        const m = this.matches[k];
        if (m.line < this.first + from || m.line >= this.first + to) continue;
        if (!byLine.has(m.line)) byLine.set(m.line, []);
        byLine.get(m.line).push({ at: m.at, cur: k === this.cur });
      }
    }
    let html = "";
    const r = this.render;
    r.qlen = this.query.length;
    for (let i = from; i < to; i++) {
      const n = this.first + i;
      r.setState(this.states.get(n));
      r.marks = byLine.get(n) || null;
      r.pos = 0;
      const hl = this.hl && n >= this.hl[0] && n <= this.hl[1] ? " hl" : "";
      html += `<div class="row${hl}" id="L${n}"><a class="ln" href="#L${n}" data-n="${n}">${n}</a><span class="tx">${r.ansi_to_html(this.lineText(i))}</span></div>`;
    }
    this.rowsEl.innerHTML = html;
    paintRgb(this.rowsEl);
    if (this.following && this.box.scrollTop + this.box.clientHeight < this.box.scrollHeight - 1) {
      this.setScroll(this.box.scrollHeight);
    }
  }
}

// ---- views

const app = {
  view: null, // "token", "list" or "publish"
  log: null, // the LogView shown
  picked: false, // the user chose the stage (else the page moves with the running one)
  timer: 0,
  ticker: 0,
  now: 0, // skiffd's clock at its last answer
  gen: 0,
  abort: null,
  fetchedAt: 0,
};

function params() {
  const q = new URLSearchParams(location.search);
  return { projectId: q.get("projectId"), env: q.get("env"), build: q.get("build"), service: q.get("service"), stage: q.get("stage") };
}

function go(query) {
  history.pushState(null, "", query ? "/?" + new URLSearchParams(query) : "/");
  route();
}

function setConn(text) {
  $("#conn").textContent = text;
}

async function route() {
  clearTimeout(app.timer);
  let auth;
  try {
    auth = await getJson("/page/auth");
    setConn("");
  } catch (e) {
    setConn("skiffd cannot be reached: retrying");
    app.timer = setTimeout(route, 2000);
    return;
  }
  if (!auth.authorized) return showToken(auth, token() !== "");
  const p = params();
  if (p.projectId && p.build && p.env) return showPublish(p);
  return showList();
}

function showToken(auth, wrong) {
  closeLog();
  app.gen++;
  if (app.abort) app.abort.abort();
  app.view = "token";
  $("#crumbs").replaceChildren();
  const input = h("input", { type: "password", name: "token", autocomplete: "off", "aria-label": "Token of skiffd", required: true });
  const form = h("form", { class: "token", onsubmit: (e) => {
    e.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, input.value);
    route();
  } },
  h("label", {}, "This skiffd asks for its token (--token, --token-file or SKIFFD_TOKEN). It is kept for this tab only."),
  input,
  wrong ? h("p", { class: "err" }, "That token does not match skiffd's.") : null,
  h("button", { type: "submit" }, "Open"));
  $("#main").replaceChildren(form);
  input.focus();
}

// Asks path (with the version last seen) again after every answer and draws
// each answer while the view stays; a later poll ends the one before.
function poll(view, path, draw) {
  const gen = ++app.gen;
  if (app.abort) app.abort.abort();
  const abort = (app.abort = new AbortController());
  clearInterval(app.ticker);
  let seen = 0;
  const live = () => app.view === view && app.gen === gen;
  app.ticker = setInterval(tickDurations, TICK_MS);
  const run = async () => {
    if (!live()) return;
    let wait = 0;
    try {
      const sep = path.includes("?") ? "&" : "?";
      const data = await getJson(path + (seen ? sep + "seen=" + seen : ""), abort.signal);
      if (!live()) return;
      seen = data.version;
      app.now = data.now;
      app.fetchedAt = Date.now();
      draw(data);
      setConn("");
    } catch (e) {
      if (!live() || e.name === "AbortError") return;
      if (e.status === 401) return route();
      setConn(e.status ? e.message : "skiffd cannot be reached: retrying");
      seen = 0;
      wait = POLL_RETRY_MS;
    }
    if (live()) app.timer = setTimeout(run, wait);
  };
  run();
}

function showList() {
  closeLog();
  app.view = "list";
  $("#crumbs").replaceChildren();
  const body = h("tbody");
  const table = h("table", { id: "publishes" },
    h("thead", {}, h("tr", {}, ["Project", "Environment", "Build", "Services", "State", "Start", "Duration"].map((t) => h("th", {}, t)))),
    body);
  const empty = h("p", { class: "muted" }, "No publish yet. Run skiffctl deploy with USE_LOCAL_SERVER=1.");
  const more = h("p", { class: "muted more" });
  $("#main").replaceChildren(table, empty, more);
  poll("list", "/page/publishes", (data) => {
    empty.hidden = data.publishes.length > 0;
    const left = data.total - data.publishes.length;
    more.hidden = left <= 0;
    more.textContent = `and ${left} older publish${left === 1 ? "" : "es"}`;
    body.replaceChildren(...data.publishes.map((p) => h("tr", {
      class: "publish", "data-build": p.build, "data-state": p.state,
      onclick: () => go({ projectId: p.projectId, env: p.env, build: p.build }),
    },
    h("td", {}, p.project), h("td", {}, p.env), h("td", {}, p.build),
    h("td", { class: "services" }, p.services.join(", ")),
    h("td", {}, h("span", { class: "badge s-" + p.state }, p.state)),
    h("td", {}, clock(p.start)),
    h("td", {}, durSpan(p.start, p.end)))));
  });
}

function closeLog() {
  if (app.log) app.log.close();
  app.log = null;
}

function showPublish(p) {
  const key = `${p.projectId}/${p.env}/${p.build}`;
  if (app.view !== "publish" || app.key !== key) {
    closeLog();
    app.view = "publish";
    app.key = key;
    app.picked = !!p.stage;
    app.head = h("div", { class: "head" });
    app.services = h("div", { class: "services" });
    app.logSlot = h("div");
    $("#main").replaceChildren(app.head, app.services, app.logSlot);
  }
  poll("publish", "/page/publish?" + new URLSearchParams({ projectId: p.projectId, env: p.env, build: p.build }), (data) => {
    if (data.missing) {
      app.head.replaceChildren(h("p", { class: "muted" }, `Waiting for build ${p.build} of env ${p.env}…`));
      return;
    }
    drawPublish(p, data);
  });
}

// The stage to show when none was chosen: the running one, else the failed
// one, else the last.
function autoStage(data) {
  const all = data.detail.flatMap((s) => s.stages.map((st) => ({ service: s.service, stage: st })));
  return all.find((x) => x.stage.state === "running") || all.find((x) => x.stage.state === "failed") ||
    data.detail.map((s) => ({ service: s.service, stage: s.stages[s.stages.length - 1] })).find((x) => x.stage.size > 0) || all[0];
}

function drawPublish(p, data) {
  const q = params();
  $("#crumbs").replaceChildren(h("a", { href: "/", onclick: (e) => { e.preventDefault(); go(null); } }, "publishes"),
    ` / ${data.project} · ${data.env} · build ${data.build}`);
  const stopBtn = data.ended ? null : h("button", { class: "stop", title: `Stops every running publish in env ${data.env}, as skiffctl stop-deploy does`, onclick: (e) => stop(e.target, data) }, "Stop");
  app.head.replaceChildren(
    h("h1", {}, `${data.project} · ${data.env} · build ${data.build}`),
    h("span", { class: "badge s-" + data.state, id: "publish-state" }, data.state),
    h("span", { class: "muted" }, "started " + clock(data.start)),
    durSpan(data.start, data.end, "muted dur"),
    ...(stopBtn ? [stopBtn] : []));
  let sel = q.service && q.stage ? { service: q.service, stage: q.stage } : null;
  if (!app.picked) {
    const auto = autoStage(data);
    if (auto) sel = { service: auto.service, stage: auto.stage.id };
  }
  app.services.replaceChildren(...data.detail.map((s) => h("div", { class: "service", "data-service": s.service },
    h("span", { class: "name" }, s.service),
    h("span", { class: "badge s-" + (s.state === "running" ? "running" : s.state) }, s.state),
    " ", h("span", { class: "msg" }, s.message),
    h("ol", { class: "stages" }, s.stages.map((st) => h("li", {},
      h("button", {
        class: `stage s-${st.state}` + (sel && sel.service === s.service && sel.stage === st.id ? " sel" : ""),
        "data-stage": st.id, "data-state": st.state,
        title: `${st.name}: ${st.state}`,
        onclick: () => {
          app.picked = true;
          go({ ...pickQuery(p), service: s.service, stage: st.id });
        },
      },
      h("span", { class: "icon" }, ICONS[st.state] || "?"),
      h("span", { class: "name" }, st.name),
      st.state === "queued" || st.state === "skipped" ? h("span", { class: "dur" }) : durSpan(st.start, st.end))))))));
  if (!sel) return;
  const service = data.detail.find((s) => s.service === sel.service);
  const stage = service && service.stages.find((st) => st.id === sel.stage);
  if (!stage) return;
  if (app.log && app.log.stage.id === stage.id && app.log.ctx.service === service.service) return;
  closeLog();
  const before = service.stages.slice(0, service.stages.indexOf(stage));
  app.log = new LogView({ projectId: p.projectId, env: p.env, service: service.service, starts: before.map((st) => ({ id: st.id, size: st.size })) }, stage);
  app.logSlot.replaceChildren(app.log.el);
  app.log.open();
  applyHash();
}

function pickQuery(p) {
  return { projectId: p.projectId, env: p.env, build: p.build };
}

async function stop(button, data) {
  button.disabled = true;
  button.textContent = "Stopping…";
  try {
    const res = await fetch("/page/stop?" + new URLSearchParams({ projectId: data.projectId, env: data.env }), {
      method: "POST", headers: headers({ "Content-Type": "application/json" }), body: "{}",
    });
    const body = await res.json().catch(() => ({}));
    setConn(res.ok ? body.message : body.error || res.statusText);
  } catch (e) {
    setConn("Stop did not reach skiffd: " + e.message);
  }
}

function applyHash() {
  const m = /^#L(\d+)(?:-L?(\d+))?$/.exec(location.hash);
  if (!m || !app.log) return;
  const a = Number(m[1]);
  const b = m[2] ? Number(m[2]) : a;
  app.log.highlight(Math.min(a, b), Math.max(a, b));
}

window.addEventListener("hashchange", applyHash);
window.addEventListener("popstate", () => {
  app.picked = !!params().stage;
  route();
});
document.getElementById("home").addEventListener("click", (e) => {
  e.preventDefault();
  go(null);
});
route();
