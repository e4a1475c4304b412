// Light markdown of AI answers to HTML. The whole text is escaped first, so the only markup in
// the result is what this file writes: divs of the known classes, strong, em, code, tables and
// links that always point at http or https addresses.

import { shell } from './ipc/shell';

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A link starts with a scheme, "www." or a domain name followed by "/", not in the middle of a
// word or an address, and runs up to white space, "<" (escaped by now), "*" or a backquote.
const kLink =
  /(?<![\p{L}\p{N}@._/-])(?:https?:\/\/|www\.|(?:[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?\.)+\p{L}{2,}\/)(?:(?!&lt;)[^\s*`])*/giu;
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

class Inline {
  /** Bold pieces formatted so far, across the whole answer. */
  bold: number;

  constructor(bold = 0) {
    this.bold = bold;
  }

  /** Links, then bold (classes hl1..hl3 in turn over the whole answer), italics and code. */
  format(text: string): string {
    return linkify(text)
      .replace(/\*\*([^*\n]+)\*\*/g, (_, inner: string) => {
        const n = (this.bold++ % 3) + 1;
        return `<strong class="hl${n}">${inner}</strong>`;
      })
      .replace(/(?<!\*)\*(?!\*)([^*\n]+?)(?<!\*)\*(?!\*)/g, '<em>$1</em>')
      .replace(/`([^`\n]+)`/g, '<code>$1</code>');
  }
}

function isTableRow(line: string): boolean {
  const t = line.trim();
  return t !== '' && t.includes('|') && t.startsWith('|') && t.endsWith('|');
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
 * One block of the answer: the HTML of the escaped lines from `lines[at]`, the index of the line
 * after the block, and the index of the last line its form depends on (a table row looks at the
 * next line for the separator, and a table runs until the first line that is no row).
 */
function block(lines: string[], at: number, inline: Inline): { html: string; next: number; lastSeen: number } {
  const line = lines[at];
  if (isTableRow(line)) {
    if (at + 1 < lines.length && isSeparator(lines[at + 1])) {
      const head = cells(line).map((c) => `<th>${inline.format(c)}</th>`);
      const body: string[] = [];
      let i = at + 2;
      while (i < lines.length && isTableRow(lines[i]) && !isSeparator(lines[i])) {
        body.push(
          `<tr>${cells(lines[i])
            .map((c) => `<td>${inline.format(c)}</td>`)
            .join('')}</tr>`,
        );
        i++;
      }
      const html = `<table class="md-table"><thead><tr>${head.join('')}</tr></thead><tbody>${body.join('')}</tbody></table>`;
      return { html, next: i, lastSeen: i };
    }
    return { html: `<div class="md-p">${inline.format(line)}</div>`, next: at + 1, lastSeen: at + 1 };
  }
  const item = /^\s*[-–•*] +(.*)$/.exec(line);
  let html: string;
  if (item) html = `<div class="md-li">${inline.format(item[1])}</div>`;
  else {
    const heading = /^\s*#{1,4} +(.*)$/.exec(line);
    if (heading) html = `<div class="md-h">${inline.format(heading[1])}</div>`;
    else if (line.trim() === '') html = '<div class="md-gap"></div>';
    else html = `<div class="md-p">${inline.format(line)}</div>`;
  }
  return { html, next: at + 1, lastSeen: at };
}

function renderLines(lines: string[], inline: Inline): string {
  const out: string[] = [];
  for (let i = 0; i < lines.length;) {
    const b = block(lines, i, inline);
    out.push(b.html);
    i = b.next;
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
  /** The blocks after them, which replace the rest shown before. */
  rest: string;
}

/**
 * `renderMarkdown` of a text that keeps growing (an answer while it streams), at a cost that
 * grows with the new text: blocks that later text cannot change are rendered once and handed
 * out once; only the unfinished rest (usually the last line) is rendered again on each update.
 * The final blocks followed by the rest are always `renderMarkdown` of the whole text.
 */
export class MarkdownStream {
  #text = '';
  /** Bold pieces in the final blocks. */
  #bold = 0;
  /** Escaped lines after the final blocks, each ended by a line feed. */
  #lines: string[] = [];
  /** Escaped text after the last line feed. */
  #open = '';

  update(text: string): MarkdownUpdate {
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
    const split = (this.#open + added).split('\n');
    this.#open = split.pop()!;
    for (const line of split) this.#lines.push(line.endsWith('\r') ? line.slice(0, -1) : line);

    // A block is final once every line its form depends on is ended by a line feed.
    const lines = [...this.#lines, this.#open];
    const final: string[] = [];
    let at = 0;
    for (;;) {
      const inline = new Inline(this.#bold);
      const b = block(lines, at, inline);
      if (b.lastSeen >= this.#lines.length) break;
      final.push(b.html);
      this.#bold = inline.bold;
      at = b.next;
    }
    this.#lines = this.#lines.slice(at);
    return { reset, final: final.join(''), rest: renderLines(lines.slice(at), new Inline(this.#bold)) };
  }
}

/**
 * Shows `text` rendered in `element` and follows its changes (an action: `use:markdown={text}`).
 * A text that continues the one shown appends its new final blocks and replaces only the
 * unfinished rest, so the nodes of the blocks shown before stay as they are.
 */
export function markdown(element: HTMLElement, text: string): { update(text: string): void } {
  const stream = new MarkdownStream();
  let rest = '';
  let restNodes = 0;
  const show = (next: string) => {
    const u = stream.update(next);
    if (!u.reset && u.final === '' && u.rest === rest) return;
    if (u.reset) element.replaceChildren();
    else for (let i = 0; i < restNodes; i++) element.lastChild?.remove();
    if (u.final !== '') element.insertAdjacentHTML('beforeend', u.final);
    const before = element.childNodes.length;
    if (u.rest !== '') element.insertAdjacentHTML('beforeend', u.rest);
    restNodes = element.childNodes.length - before;
    rest = u.rest;
  };
  show(text);
  return { update: show };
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
