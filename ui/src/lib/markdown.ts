// Light markdown of AI answers to HTML. The whole text is escaped first, so the only markup in
// the result is what this file writes: divs of the known classes, strong, em, code, tables and
// links that always point at http or https addresses.

import { shell } from './ipc/shell';

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A link starts with a scheme, "www." or a domain name followed by "/", not in the middle of a
// word or an address, and runs up to white space, "<" (escaped by now), "*" or a backquote. It
// starts only where a character a reader sees starts: never after a mark, a joiner or a sign that
// joins the character after it (the number signs of some scripts), and a name's letters keep their
// marks (a name written decomposed is linked whole).
const kLink =
  /(?<![\p{L}\p{N}\p{M}\u200c\u0600-\u0605\u06dd\u070f\u0890\u0891\u08e2\u{110bd}\u{110cd}@._/-]|\u200d)(?:https?:\/\/|www\.|(?:[\p{L}\p{N}](?:[\p{L}\p{M}\p{N}-]*[\p{L}\p{M}\p{N}])?\.)+(?:\p{L}\p{M}*){2,}\/)(?:(?!&lt;)[^\s*`])*/giu;
const kTrailing = new Set(['.', ',', ';', ':', '!', '?', ')', ']', '}', "'"]);
const kEntityAtEnd = /&(?:amp|lt|gt);$/;

/** Splits closing punctuation off a link candidate (the text is already escaped). */
function trimLink(candidate: string): string {
  let s = candidate;
  for (;;) {
    if (s.endsWith('&quot;')) {
      s = s.slice(0, -6);
    } else if (kEntityAtEnd.test(s)) {
      return s;
    } else if (s.length > 0 && kTrailing.has(s[s.length - 1])) {
      s = s.slice(0, -1);
    } else {
      return s;
    }
  }
}

function linkify(text: string): string {
  return text.replace(kLink, (candidate) => {
    const link = trimLink(candidate);
    if (/^(?:https?:\/\/|www\.)$/i.test(link)) return candidate;
    const href = /^https?:\/\//i.test(link) ? link : `https://${link}`;
    const anchor = `<a class="md-link" target="_blank" rel="noreferrer noopener" href="${href}">${link}</a>`;
    return anchor + candidate.slice(link.length);
  });
}

// A run of text without a space longer than this gets a line-break opportunity (<wbr>) after every
// kRunChars characters. The web view lays an unbroken run out in time that grows with the square
// of its length (seconds for one of 256 Ki characters, which a model can send); in chunks of this
// size it costs what words cost. <wbr> is neither shown nor copied, and a line breaks there only
// where the run would overflow it anyway.
const kRunChars = 64;
// Only the white space at which the page breaks lines ends a run.
const kLongRuns = new RegExp(`[^ \\t\\n\\r\\f]{${kRunChars + 1},}`, 'g');
// Breaks go only between grapheme clusters (what a reader sees as one character: a flag, a
// conjunct, a syllable of conjoining jamo, an emoji with its modifiers and joiners), never inside
// one. Clusters are found in the text a reader sees, tags left out, so that a cluster that inline
// markup splits (half a flag in italics) is still one. The segmenter is only walked forward over a
// run, once: asked which cluster contains a place, the window's engine answers with the one before
// it where the place starts a surrogate pair.
const kGraphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
const kEntities: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"' };

/** The text of `html` as a reader sees it: no tags, each entity as the character it stands for. */
function shownText(html: string): string {
  return html.replace(/<[^>]*>/g, '').replace(/&(?:amp|lt|gt|quot);/g, (e) => kEntities[e]);
}

/** Where a long run breaks, in units from its start. */
function runBreaks(run: string): number[] {
  const breaks: number[] = [];
  if (!/[\u0080-\uffff]/.test(run)) {
    // Between two ASCII characters that are not white space a cluster always starts.
    for (let at = kRunChars; at < run.length; at += kRunChars) breaks.push(at);
    return breaks;
  }
  let length = 0;
  for (const { index, segment } of kGraphemes.segment(run)) {
    if (length >= kRunChars) {
      breaks.push(index);
      length = 0;
    }
    length += segment.length;
  }
  return breaks;
}

/**
 * `html` (inline markup of this file around escaped text) with <wbr> in every long unbroken run of
 * its shown text: before the first cluster that starts once the run since the last break (or white
 * space) holds kRunChars units. The run goes on through tags; an entity is the one unit it stands
 * for. A break that falls just after a tag goes after it.
 */
function breakLongRuns(html: string): string {
  if (html.length <= kRunChars) return html;
  const runs = [...shownText(html).matchAll(kLongRuns)];
  if (runs.length === 0) return html;
  const out: string[] = [];
  let copied = 0;
  // The walk through `html` in step with its shown text: unit `unit` of the text starts at `i`.
  let i = 0;
  let unit = 0;
  for (const run of runs) {
    for (const at of runBreaks(run[0])) {
      const target = run.index + at;
      for (;;) {
        while (html.charCodeAt(i) === 0x3c) i = html.indexOf('>', i) + 1;
        if (unit === target) break;
        i = html.charCodeAt(i) === 0x26 ? html.indexOf(';', i) + 1 : i + 1;
        unit++;
      }
      out.push(html.slice(copied, i), '<wbr>');
      copied = i;
    }
  }
  out.push(html.slice(copied));
  return out.join('');
}

class Inline {
  /** Bold pieces formatted so far, across the whole answer. */
  bold: number;

  constructor(bold = 0) {
    this.bold = bold;
  }

  /** Links, then bold (classes hl1..hl3 in turn over the whole answer), italics and code. */
  format(text: string): string {
    return breakLongRuns(
      linkify(text)
        .replace(/\*\*([^*\n]+)\*\*/g, (_, inner: string) => {
          const n = (this.bold++ % 3) + 1;
          return `<strong class="hl${n}">${inner}</strong>`;
        })
        .replace(/(?<!\*)\*(?!\*)([^*\n]+?)(?<!\*)\*(?!\*)/g, '<em>$1</em>')
        .replace(/`([^`\n]+)`/g, '<code>$1</code>'),
    );
  }
}

function isTableRow(line: string): boolean {
  // Most lines have no "|": they are told apart without a trimmed copy of a long line.
  if (!line.includes('|')) return false;
  const t = line.trim();
  return t.startsWith('|') && t.endsWith('|');
}

function isSeparator(line: string): boolean {
  return /^[\s|:-]*$/.test(line) && line.includes('-') && line.includes('|');
}

function cells(row: string): string[] {
  let t = row.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

/**
 * Where the block that starts at `lines[at]` ends: the index of the line after it, and the index
 * of the last line its form depends on (a table row looks at the next line for the separator, and
 * a table runs until the first line that is no row).
 */
function extent(lines: string[], at: number): { next: number; lastSeen: number } {
  if (!isTableRow(lines[at])) return { next: at + 1, lastSeen: at };
  if (at + 1 >= lines.length || !isSeparator(lines[at + 1])) return { next: at + 1, lastSeen: at + 1 };
  let i = at + 2;
  while (i < lines.length && isTableRow(lines[i]) && !isSeparator(lines[i])) i++;
  return { next: i, lastSeen: i };
}

/** The HTML of the block of `lines[at]` up to `lines[next]`, as `extent` found it. */
function blockHtml(lines: string[], at: number, next: number, inline: Inline): string {
  const line = lines[at];
  if (next > at + 1) {
    const head = cells(line).map((c) => `<th>${inline.format(c)}</th>`);
    const body = lines.slice(at + 2, next).map(
      (row) =>
        `<tr>${cells(row)
          .map((c) => `<td>${inline.format(c)}</td>`)
          .join('')}</tr>`,
    );
    return `<table class="md-table"><thead><tr>${head.join('')}</tr></thead><tbody>${body.join('')}</tbody></table>`;
  }
  if (isTableRow(line)) return `<div class="md-p">${inline.format(line)}</div>`;
  const item = /^\s*[-–•*] +(.*)$/.exec(line);
  if (item) return `<div class="md-li">${inline.format(item[1])}</div>`;
  const heading = /^\s*#{1,4} +(.*)$/.exec(line);
  if (heading) return `<div class="md-h">${inline.format(heading[1])}</div>`;
  if (line.trim() === '') return '<div class="md-gap"></div>';
  return `<div class="md-p">${inline.format(line)}</div>`;
}

function renderLines(lines: string[], inline: Inline): string {
  const out: string[] = [];
  for (let at = 0; at < lines.length;) {
    const { next } = extent(lines, at);
    out.push(blockHtml(lines, at, next, inline));
    at = next;
  }
  return out.join('');
}

/** The answer text as HTML; nothing of the text itself can become markup. */
export function renderMarkdown(text: string): string {
  return renderLines(escapeHtml(text).split(/\r?\n/), new Inline());
}

/** What a `MarkdownStream` update changes: HTML to add after the final blocks, and the new rest. */
export interface MarkdownUpdate {
  /** The text does not continue the previous one: everything shown is to be replaced. */
  reset: boolean;
  /** Blocks that no later text can change, to append after the final blocks shown so far. */
  final: string;
  /** The blocks after them, which replace the rest shown before; null when the rest shown stays. */
  rest: string | null;
}

// An unfinished rest up to this size is rendered again on every update. A longer one (an endless
// line or table) only once it has doubled since it was last rendered, so that all its renderings
// together cost about twice its final size rather than its size for every update.
const kSmallRest = 16 * 1024;
const kRestGrowth = 2;

/**
 * `renderMarkdown` of a text that keeps growing (an answer while it streams), at a cost that
 * grows with the text: blocks that later text cannot change are rendered once and handed out
 * once; only the unfinished rest (usually the last line) is rendered again. The final blocks
 * followed by the rest are `renderMarkdown` of the whole text, apart from a long rest held back
 * (null) until it has doubled or the update asks for `all`.
 */
export class MarkdownStream {
  #text = '';
  /** Bold pieces in the final blocks. */
  #bold = 0;
  /** Escaped lines after the final blocks, each ended by a line feed. */
  #lines: string[] = [];
  /** Escaped text after the last line feed. */
  #open = '';
  /** Size of the rest when it was last rendered. */
  #restShown = 0;

  update(text: string, all = false): MarkdownUpdate {
    let reset = false;
    if (text.length < this.#text.length || !text.startsWith(this.#text)) {
      reset = true;
      this.#text = '';
      this.#bold = 0;
      this.#lines = [];
      this.#open = '';
    }
    const added = escapeHtml(text.slice(this.#text.length));
    this.#text = text;
    if (added.includes('\n')) {
      const split = (this.#open + added).split('\n');
      this.#open = split.pop()!;
      for (const line of split) this.#lines.push(line.endsWith('\r') ? line.slice(0, -1) : line);
    } else {
      this.#open += added;
    }

    // A block is final once every line its form depends on is ended by a line feed.
    const lines = [...this.#lines, this.#open];
    const final: string[] = [];
    let at = 0;
    for (;;) {
      const { next, lastSeen } = extent(lines, at);
      if (lastSeen >= this.#lines.length) break;
      const inline = new Inline(this.#bold);
      final.push(blockHtml(lines, at, next, inline));
      this.#bold = inline.bold;
      at = next;
    }
    this.#lines = this.#lines.slice(at);
    const restSize = this.#lines.reduce((n, line) => n + line.length + 1, this.#open.length);
    const holdBack = !all && !reset && final.length === 0 && restSize > kSmallRest;
    if (holdBack && restSize < this.#restShown * kRestGrowth) return { reset, final: '', rest: null };
    this.#restShown = restSize;
    return { reset, final: final.join(''), rest: renderLines(lines.slice(at), new Inline(this.#bold)) };
  }
}

// A rest held back is rendered once the text has not changed for this long.
const kRestSettleMs = 150;

/**
 * Shows `text` rendered in `element` and follows its changes (an action: `use:markdown={text}`).
 * A text that continues the one shown appends its new final blocks and replaces only the
 * unfinished rest, so the nodes of the blocks shown before stay as they are.
 */
export function markdown(element: HTMLElement, text: string): { update(text: string): void; destroy(): void } {
  const stream = new MarkdownStream();
  let latest = text;
  let rest = '';
  let restNodes = 0;
  let settle: ReturnType<typeof setTimeout> | undefined;
  const show = (all: boolean) => {
    const u = stream.update(latest, all);
    clearTimeout(settle);
    if (u.rest === null) {
      settle = setTimeout(() => show(true), kRestSettleMs);
      return;
    }
    if (!u.reset && u.final === '' && u.rest === rest) return;
    if (u.reset) element.replaceChildren();
    else for (let i = 0; i < restNodes; i++) element.lastChild?.remove();
    if (u.final !== '') element.insertAdjacentHTML('beforeend', u.final);
    const before = element.childNodes.length;
    if (u.rest !== '') element.insertAdjacentHTML('beforeend', u.rest);
    restNodes = element.childNodes.length - before;
    rest = u.rest;
  };
  show(true);
  return {
    update: (next) => {
      latest = next;
      show(false);
    },
    destroy: () => clearTimeout(settle),
  };
}

/**
 * Takes over clicks on rendered links inside `element`: the page never navigates, and http and
 * https links open in the default browser. Usable as an action (`use:linkClicks`).
 */
export function linkClicks(element: HTMLElement): { destroy(): void } {
  const onClick = (ev: MouseEvent) => {
    const target = ev.target instanceof Element ? ev.target.closest('.md-link') : null;
    if (!target || !element.contains(target)) return;
    ev.preventDefault();
    const href = target.getAttribute('href') ?? '';
    if (/^https?:/i.test(href)) shell.openUrl(href).catch(() => {});
  };
  element.addEventListener('click', onClick);
  return { destroy: () => element.removeEventListener('click', onClick) };
}
