import { afterEach, describe, expect, it, vi } from 'vitest';
import { linkClicks, markdown, MarkdownStream, renderMarkdown } from './markdown';
import { breakFaults, kBreakCases, kLinkCases } from '../test/breakCases';
import { FakeShell, settle } from '../test/fake-shell';

const A = (href: string, text = href) =>
  `<a class="md-link" target="_blank" rel="noreferrer noopener" href="${href}">${text}</a>`;
const P = (html: string) => `<div class="md-p">${html}</div>`;

describe('renderMarkdown', () => {
  it.each([
    ['plain line', 'hello', P('hello')],
    ['blank line between paragraphs', 'a\n\nb', P('a') + '<div class="md-gap"></div>' + P('b')],
    [
      'list items of every marker',
      '- a\n  – b\n• c\n* d',
      ['a', 'b', 'c', 'd'].map((x) => `<div class="md-li">${x}</div>`).join(''),
    ],
    [
      'headings of one to four marks',
      '# a\n#### b\n##### c',
      '<div class="md-h">a</div><div class="md-h">b</div>' + P('##### c'),
    ],
    ['marker without a space is text', '-a', P('-a')],
    ['italic and code', 'an *odd* `x=1` line', P('an <em>odd</em> <code>x=1</code> line')],
    ['full link', 'see https://example.com/a?b=1&c=2 now', P(`see ${A('https://example.com/a?b=1&amp;c=2')} now`)],
    ['www link gets https', 'at www.example.org.', P(`at ${A('https://www.example.org', 'www.example.org')}.`)],
    [
      'bare domain with a path and a full stop',
      'Open docs.example.com/guide.',
      P(`Open ${A('https://docs.example.com/guide', 'docs.example.com/guide')}.`),
    ],
    ['bare domain without a path is text', 'mail example.com today', P('mail example.com today')],
    ['an address is not a link', 'write to bob@example.com/x', P('write to bob@example.com/x')],
    ['closing punctuation stays outside', '(http://a.io/x)!', P(`(${A('http://a.io/x')})!`)],
    ['quote after a link stays outside', '"https://a.io/"', P(`&quot;${A('https://a.io/')}&quot;`)],
    ['link stops at an asterisk', '**http://a.io/b**', P(`<strong class="hl1">${A('http://a.io/b')}</strong>`)],
    ['scheme alone is not a link', 'http:// is a prefix', P('http:// is a prefix')],
  ])('%s', (_, text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  it('gives bold pieces the classes hl1, hl2, hl3 in turn across the answer', () => {
    const html = renderMarkdown('**a** **b**\n- **c**\n# **d**');
    expect([...html.matchAll(/<strong class="(hl\d)">(\w)<\/strong>/g)].map((m) => `${m[2]}:${m[1]}`)).toEqual([
      'a:hl1',
      'b:hl2',
      'c:hl3',
      'd:hl1',
    ]);
  });

  it('renders a table with header, body rows and inline formatting in cells', () => {
    const html = renderMarkdown('| Name | **Due** |\n|:--|--:|\n| a | `x` |\n|b|c|\nafter');
    expect(html).toBe(
      '<table class="md-table"><thead><tr><th>Name</th><th><strong class="hl1">Due</strong></th></tr></thead>' +
        '<tbody><tr><td>a</td><td><code>x</code></td></tr><tr><td>b</td><td>c</td></tr></tbody></table>' +
        P('after'),
    );
  });

  it('renders a header-only table with no body rows', () => {
    expect(renderMarkdown('| a | b |\n|---|---|')).toBe(
      '<table class="md-table"><thead><tr><th>a</th><th>b</th></tr></thead><tbody></tbody></table>',
    );
  });

  it('a pipe row without a separator is a paragraph', () => {
    expect(renderMarkdown('| a | b |\n| c | d |')).toBe(P('| a | b |') + P('| c | d |'));
  });

  it('never lets hostile input become markup', () => {
    const hostile = [
      '<script>alert(1)</script>',
      '<img src=x onerror="alert(1)">',
      'javascript:alert(1)/x',
      '[x](javascript:alert(1))',
      'https://a.io/"onmouseover="alert(1)',
      'www.a.io/<svg/onload=alert(1)>',
      '| <b>h</b> |\n|---|\n| <iframe src=//evil> |',
      '**<i>x</i>** `<a href=javascript:1>`',
      'evil.com/"><script>x</script>',
    ].join('\n');
    const host = document.createElement('div');
    host.innerHTML = renderMarkdown(hostile);
    const allowed = new Set(['DIV', 'A', 'STRONG', 'EM', 'CODE', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'WBR']);
    for (const el of host.querySelectorAll('*')) {
      expect(allowed.has(el.tagName), el.tagName).toBe(true);
      for (const attr of el.getAttributeNames()) {
        expect(['class', 'href', 'target', 'rel'], `${el.tagName} ${attr}`).toContain(attr);
      }
    }
    const hrefs = [...host.querySelectorAll('a')].map((a) => a.getAttribute('href')!);
    expect(hrefs.length).toBeGreaterThan(0);
    for (const href of hrefs) expect(href).toMatch(/^https?:\/\//);
    // Every character of the input is still there as text.
    expect(host.textContent).toContain('<script>alert(1)</script>');
  });

  it('gives an unbroken run a break opportunity every 64 characters', () => {
    const z = (n: number) => 'z'.repeat(n);
    expect(renderMarkdown(z(200))).toBe(P(`${z(64)}<wbr>${z(64)}<wbr>${z(64)}<wbr>${z(8)}`));
    expect(renderMarkdown(`${z(60)} ${z(64)}`)).toBe(P(`${z(60)} ${z(64)}`));
    // An escaped character is one character and is never cut.
    expect(renderMarkdown('&'.repeat(65))).toBe(P(`${'&amp;'.repeat(64)}<wbr>&amp;`));
  });

  it.each([
    ['a link: its address whole, its text broken', `see https://example.com/${'x'.repeat(150)} now`],
    ['through bold and code', `**${'a'.repeat(50)}**${'b'.repeat(50)}\`${'c'.repeat(50)}\``],
    ['emoji: never between the halves of one', '😀'.repeat(100)],
    ['accents and joiners stay with their letter', `x${'e\u0301'.repeat(100)}${'👩\u200d💻'.repeat(40)}`],
    ['a table cell', `| ${'y'.repeat(150)} |\n|---|`],
  ])('breaks a long run (%s) without changing its text', (_, text) => {
    const host = document.createElement('div');
    host.innerHTML = renderMarkdown(text);
    expect(host.querySelector('wbr')).not.toBeNull();
    expect(host.textContent?.replace(/\|/g, '').trim()).toBe(text.replace(/[*`|]|\n\|---\|/g, '').trim());
    for (const a of host.querySelectorAll('a')) expect(a.getAttribute('href')).toBe(a.textContent);
    // Between two breaks: 64 units and the rest of a character that must not be cut (an emoji
    // joined to another is five), and the piece after a break starts a character of its own.
    for (const wbr of host.querySelectorAll('wbr')) {
      const after = [...(wbr.parentElement?.childNodes ?? [])]
        .slice([...(wbr.parentElement?.childNodes ?? [])].indexOf(wbr) + 1)
        .map((n) => n.textContent ?? '')
        .join('');
      expect(after).not.toMatch(/^[\p{M}\udc00-\udfff\u200d]/u);
    }
    const runs = host.innerHTML
      .replace(/<(?!wbr)[^>]*>/g, '')
      .split(/<wbr>|\s/)
      .map((r) => new DOMParser().parseFromString(r, 'text/html').body.textContent ?? '');
    for (const run of runs) expect(run.length).toBeLessThanOrEqual(64 + 5);
  });

  // The same tables run in the window's engine (the shell's page engine test).
  it.each(kBreakCases)('puts breaks in a long run only between clusters: $name', ({ text }) => {
    expect(breakFaults(text)).toEqual([]);
  });

  it.each(kLinkCases)('starts links only where a character starts: %s', (_, text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });
});

// Texts as an answer streams them, each cut anywhere: between the lines of a table, inside a
// line feed pair, a word, a link, a bold piece or an emoji.
const kStreamed: Array<[string, string]> = [
  ['paragraphs and blank lines', '\n\nfirst line\nsecond line\n\n\nlast'],
  ['a code fence', '```js\nconst a = `x` * 2;\n```\nafter'],
  ['lists of every marker', '- one\n  – two **b**\n• three\n* four *it*\nend'],
  ['headings', '# Title\n#### Deep **x**\n##### not a heading\n#no'],
  ['bold classes counted across lines', '**a** x **b**\n- **c**\n# **d** **e**\n**f**'],
  ['links', 'see https://example.com/a?b=1&c=2. and www.x.org\ndocs.example.com/guide. (http://a.io/x)!'],
  ['tables', '| a | **b** |\n|:--|--:|\n| 1 | `2` |\n|3|4|\nafter\n| x | y |\n| z |\n| h |\n|-|'],
  ['a table row that never gets its separator', '| a | b |\n| c | d |\ntext'],
  ['line feed pairs', 'a\r\nb\r\n\r\n- c\r\nd\r'],
  ['characters beyond ASCII', 'héllo 😀 wörld 👩‍💻\n日本語の**太字**テキスト\nمرحبا *بالعالم*'],
  ['long unbroken runs', `${'z'.repeat(150)}\n**${'é'.repeat(70)}**${'😀'.repeat(40)}\nhttps://a.io/${'p'.repeat(90)}`],
  [
    'markup of the text itself',
    '<script>alert(1)</script>\n**<i>x</i>** `<a href=javascript:1>`\n| <b>h</b> |\n|---|\n| <iframe> |',
  ],
];

/** The text in pieces of `size` units (the last one shorter). */
function pieces(text: string, size: number): string[] {
  const out: string[] = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size));
  return out;
}

describe('MarkdownStream', () => {
  it.each(kStreamed)('%s: its blocks are renderMarkdown of the text so far, at every cut', (_, text) => {
    for (const size of [1, 2, 3, 7]) {
      const stream = new MarkdownStream();
      let final = '';
      let sofar = '';
      for (const piece of pieces(text, size)) {
        sofar += piece;
        const u = stream.update(sofar);
        expect(u.reset).toBe(false);
        final += u.final;
        expect(final + u.rest, `pieces of ${size}, at ${sofar.length}`).toBe(renderMarkdown(sofar));
      }
    }
    // Two pieces, cut at each place.
    for (let cut = 0; cut <= text.length; cut++) {
      const stream = new MarkdownStream();
      const first = stream.update(text.slice(0, cut));
      const second = stream.update(text);
      expect(first.final + second.final + second.rest, `cut at ${cut}`).toBe(renderMarkdown(text));
    }
  });

  it('renders an endless line again only as it doubles, and all of it when asked', () => {
    const stream = new MarkdownStream();
    const piece = 'and **on** '.repeat(100);
    let text = '';
    let renders = 0;
    let rendered = 0;
    for (let i = 0; i < 300; i++) {
      text += piece;
      const u = stream.update(text);
      if (u.rest !== null) {
        renders++;
        rendered += u.rest.length;
      }
    }
    expect(renders).toBeLessThan(25);
    expect(rendered).toBeLessThan(4 * renderMarkdown(text).length);
    const u = stream.update(text, true);
    expect(u.final + u.rest).toBe(renderMarkdown(text));
  });

  it('renders from the start a text that does not continue the one before', () => {
    const stream = new MarkdownStream();
    stream.update('**a**\n**b**\npartial');
    for (const text of ['**x**\nother', '**x**']) {
      const u = stream.update(text);
      expect(u.reset).toBe(true);
      expect(u.final + u.rest).toBe(renderMarkdown(text));
    }
  });
});

describe('markdown (action)', () => {
  it.each(kStreamed)('%s: the element ends as renderMarkdown, earlier blocks kept as they were', (_, text) => {
    const el = document.createElement('div');
    const action = markdown(el, 'An opening line.\n');
    const opening = el.firstChild;
    let sofar = 'An opening line.\n';
    for (const piece of pieces(text, 3)) {
      sofar += piece;
      action.update(sofar);
    }
    const reference = document.createElement('div');
    reference.innerHTML = renderMarkdown(sofar);
    expect(el.innerHTML).toBe(reference.innerHTML);
    expect(el.firstChild).toBe(opening);
    action.update('other');
    expect(el.innerHTML).toBe(renderMarkdown('other'));
  });

  it('shows all of a long line held back once the text has stopped changing', () => {
    vi.useFakeTimers();
    try {
      const el = document.createElement('div');
      const action = markdown(el, 'First line.\n');
      let text = 'First line.\n';
      for (let i = 0; i < 100; i++) {
        text += 'word '.repeat(100);
        action.update(text);
      }
      expect(el.innerHTML).not.toBe(renderMarkdown(text));
      vi.advanceTimersByTime(150);
      expect(el.innerHTML).toBe(renderMarkdown(text));
    } finally {
      vi.useRealTimers();
    }
  });

  it('lets no markup of a streamed text into the element', () => {
    const hostile =
      '<img src=x onerror="alert(1)">\n**<i>x</i>**\nwww.a.io/<svg/onload=alert(1)>\n| <b>h</b> |\n|---|\n';
    const el = document.createElement('div');
    const action = markdown(el, '');
    for (let n = 1; n <= hostile.length; n++) action.update(hostile.slice(0, n));
    const tags = new Set([...el.querySelectorAll('*')].map((e) => e.tagName));
    expect([...tags].filter((t) => !['DIV', 'A', 'STRONG', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH'].includes(t))).toEqual(
      [],
    );
    expect(el.textContent).toContain('<img src=x onerror="alert(1)">');
  });
});

describe('linkClicks', () => {
  let shell: FakeShell;
  afterEach(() => shell.uninstall());

  it('opens http and https links in the browser and never navigates the page', async () => {
    shell = new FakeShell().install();
    const el = document.createElement('div');
    el.innerHTML =
      renderMarkdown('https://a.io/x and www.b.io') + '<a class="md-link" href="file:///etc/passwd"><span>f</span></a>';
    const action = linkClicks(el);
    const prevented: boolean[] = [];
    for (const a of el.querySelectorAll('a')) {
      const target = a.firstElementChild ?? a;
      const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
      target.dispatchEvent(ev);
      prevented.push(ev.defaultPrevented);
    }
    await settle();
    expect(prevented).toEqual([true, true, true]);
    expect(shell.callsOf('shell:open_url').map((c) => c.args.url)).toEqual(['https://a.io/x', 'https://www.b.io']);
    action.destroy();
    el.querySelector('a')!.click();
    expect(shell.callsOf('shell:open_url')).toHaveLength(2);
  });
});
