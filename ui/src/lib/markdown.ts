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
  #bold = 0;

  /** Links, then bold (classes hl1..hl3 in turn over the whole answer), italics and code. */
  format(text: string): string {
    return linkify(text)
      .replace(/\*\*([^*\n]+)\*\*/g, (_, inner: string) => {
        const n = (this.#bold++ % 3) + 1;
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

/** The answer text as HTML; nothing of the text itself can become markup. */
export function renderMarkdown(text: string): string {
  const inline = new Inline();
  const lines = escapeHtml(text).split(/\r?\n/);
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (isTableRow(line) && i + 1 < lines.length && isSeparator(lines[i + 1])) {
      const head = cells(line).map((c) => `<th>${inline.format(c)}</th>`);
      const body: string[] = [];
      i += 2;
      while (i < lines.length && isTableRow(lines[i]) && !isSeparator(lines[i])) {
        body.push(
          `<tr>${cells(lines[i])
            .map((c) => `<td>${inline.format(c)}</td>`)
            .join('')}</tr>`,
        );
        i++;
      }
      i--;
      out.push(
        `<table class="md-table"><thead><tr>${head.join('')}</tr></thead><tbody>${body.join('')}</tbody></table>`,
      );
      continue;
    }
    const item = /^\s*[-–•*] +(.*)$/.exec(line);
    if (item) {
      out.push(`<div class="md-li">${inline.format(item[1])}</div>`);
      continue;
    }
    const heading = /^\s*#{1,4} +(.*)$/.exec(line);
    if (heading) {
      out.push(`<div class="md-h">${inline.format(heading[1])}</div>`);
      continue;
    }
    if (line.trim() === '') {
      out.push('<div class="md-gap"></div>');
      continue;
    }
    out.push(`<div class="md-p">${inline.format(line)}</div>`);
  }
  return out.join('');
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
