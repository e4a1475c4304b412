import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { frameDocument, framePalette, hasOwnColours } from './frame-doc';
import { kFrameHoverEvent, kFrameKeyEvent, kFrameLinkEvent, registerFrame, type FrameHooks } from './frame-events';
import LinkGate from './LinkGate.svelte';
import { setLocale } from '../../lib/i18n';
import type { LinkReport } from '../../lib/stores/mail';
import { FakeShell } from '../../test/fake-shell';

describe('own colours of a mail', () => {
  it.each([
    ['<p style="color: red">x</p>', true],
    ['<div style="font-size:2px;BACKGROUND-COLOR :#fff">x</div>', true],
    ["<td style='background:url(x)'>", true],
    ['<table bgcolor = "#eee">', true],
    ['<font size="2" color="#333">x</font>', true],
    ['<p style="border-color: red">x</p>', false],
    ['<font size="2">colour: red</font>', false],
    ['<p>The color: blue is nice</p>', true],
    ['<p>plain words about colors</p>', false],
  ])('%s → %s', (html, own) => {
    expect(hasOwnColours(html)).toBe(own);
  });

  it.each([
    { dark: true, own: false, scheme: 'dark', background: '#141418', text: '#ececef' },
    { dark: true, own: true, scheme: 'light', background: '#ffffff', text: '#17171b' },
    { dark: false, own: false, scheme: 'light', background: '#141418', text: '#17171b' },
  ])('dark window $dark, own colours $own → $scheme on $background', ({ dark, own, scheme, background, text }) => {
    const p = framePalette(dark, own, '#141418');
    expect([p.scheme, p.background, p.text]).toEqual([scheme, background, text]);
  });
});

describe('frame document', () => {
  const doc = new DOMParser().parseFromString(
    frameDocument('<p>سلام</p><div dir="ltr"><p>kept</p></div>', framePalette(false, false, '#fff')),
    'text/html',
  );

  it('allows images only from the inline scheme, data and the web, and nothing else', () => {
    const csp = doc.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute('content')!;
    expect(csp).toContain("default-src 'none'");
    expect(csp).toContain('img-src vund-cid://localhost data: http: https:');
    expect(csp).not.toMatch(/script-src|frame-src|connect-src|font-src/);
  });

  it('keeps the message unchanged and gives unstated paragraphs their own direction', () => {
    expect(doc.body.innerHTML).toBe('<p>سلام</p><div dir="ltr"><p>kept</p></div>');
    const css = doc.querySelector('style')!.textContent!;
    expect(css).toMatch(
      /p:not\(\[dir\], \[style\*="direction" i\]\):not\(:is\(\[dir\], \[style\*="direction" i\]\) \*\)/,
    );
    expect(css).toContain('unicode-bidi: plaintext');
  });
});

describe('input inside message frames', () => {
  const flag: LinkReport = { href: 'http://bit.ly/x', host: 'bit.ly', reasons: [{ code: 'shortener' }] };
  let shell: FakeShell;
  const undo: (() => void)[] = [];

  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => {
    undo.splice(0).forEach((u) => u());
    document.body.replaceChildren();
    shell.uninstall();
  });

  /** A frame at (left, top) of the window; each link covers the box [x, y, x + 50, y + 20] of the frame. */
  function frameAt(left: number, top: number, links: { id: string; href: string; x: number; y: number }[]) {
    const frame = document.createElement('iframe');
    document.body.append(frame);
    frame.getBoundingClientRect = () => ({ left, top }) as DOMRect;
    const doc = frame.contentDocument!;
    for (const l of links) {
      const a = doc.createElement('a');
      a.id = l.id;
      a.setAttribute('href', l.href);
      a.textContent = l.id;
      a.getClientRects = () => [{ left: l.x, top: l.y, right: l.x + 50, bottom: l.y + 20 }] as unknown as DOMRectList;
      doc.body.append(a);
    }
    const hooks = {
      frame,
      flagged: () => new Map([[flag.href, flag]]),
      openGate: vi.fn(),
      closeGate: vi.fn(),
      openInBrowser: vi.fn(),
      hover: vi.fn(),
    } satisfies FrameHooks;
    undo.push(registerFrame(hooks));
    return { frame, doc, hooks };
  }

  const kLinks = [
    { id: 'flagged', href: 'http://bit.ly/x', x: 10, y: 10 },
    { id: 'plain', href: 'HTTPS://example.org/', x: 10, y: 40 },
    { id: 'mail', href: 'mailto:a@b.org', x: 10, y: 70 },
  ];
  const follow = (href: string, x: number, y: number) =>
    shell.push({ event: kFrameLinkEvent, payload: { href, x, y } });

  it('opens a followed web link in the browser and a flagged one in the gate at the click point', () => {
    const { hooks } = frameAt(300, 100, kLinks);
    follow('https://example.org/', 320, 150);
    expect(hooks.openInBrowser).toHaveBeenCalledWith('https://example.org/');
    expect(hooks.closeGate).toHaveBeenCalledTimes(1);
    follow('http://bit.ly/x', 320, 120);
    expect(hooks.openGate).toHaveBeenCalledWith(flag, 320, 128);
    follow('mailto:a@b.org', 320, 180);
    follow('https://elsewhere.example/', 320, 150);
    expect(hooks.openInBrowser).toHaveBeenCalledTimes(1);
    expect(hooks.openGate).toHaveBeenCalledTimes(1);
  });

  it('takes the link under the pointer among frames, else the focused one, placing the gate at its corner', () => {
    const top = frameAt(0, 0, [{ id: 'a', href: 'http://bit.ly/x', x: 10, y: 10 }]);
    const below = frameAt(0, 300, [
      { id: 'b', href: 'http://bit.ly/x', x: 10, y: 10 },
      { id: 'c', href: 'http://bit.ly/x', x: 10, y: 100 },
    ]);
    follow('http://bit.ly/x', 20, 320);
    expect(below.hooks.openGate).toHaveBeenLastCalledWith(flag, 20, 328);
    below.doc.getElementById('c')!.focus();
    follow('http://bit.ly/x', 900, 20);
    expect(below.hooks.openGate).toHaveBeenLastCalledWith(flag, 10, 428);
    expect(top.hooks.openGate).not.toHaveBeenCalled();
  });

  it('keeps the gate inside the window', () => {
    const { hooks } = frameAt(0, 0, [{ id: 'a', href: 'http://bit.ly/x', x: 0, y: 0 }]);
    hooks.frame.getBoundingClientRect = () =>
      ({ left: window.innerWidth - 40, top: window.innerHeight - 15 }) as DOMRect;
    follow('http://bit.ly/x', window.innerWidth - 30, window.innerHeight - 10);
    expect(hooks.openGate).toHaveBeenCalledWith(flag, window.innerWidth - 336, window.innerHeight - 180);
  });

  it('re-sends key presses to the window while a frame holds the focus', () => {
    const { frame } = frameAt(0, 0, kLinks);
    const seen: string[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(`${e.key} ${e.code}${e.shiftKey ? ' shift' : ''}`);
    window.addEventListener('keydown', onKey);
    const press = (key: string, code: string, shiftKey = false) =>
      shell.push({
        event: kFrameKeyEvent,
        payload: { key, code, shiftKey, ctrlKey: false, metaKey: false, altKey: false, repeat: false },
      });
    press('j', 'KeyJ');
    frame.focus();
    press('#', 'Digit3', true);
    window.removeEventListener('keydown', onKey);
    expect(seen).toEqual(['# Digit3 shift']);
  });

  it('reports the web or mail link under the pointer by its href, and null once none is', () => {
    const first = frameAt(0, 0, [...kLinks, { id: 'odd', href: 'ftp://files.example/', x: 10, y: 100 }]);
    const second = frameAt(0, 500, kLinks);
    const hover = (href: string | null, x: number, y: number) =>
      shell.push({ event: kFrameHoverEvent, payload: { href, x, y } });
    hover('https://example.org/', 20, 50);
    hover('mailto:a@b.org', 20, 80);
    hover('ftp://files.example/', 20, 110);
    hover('mailto:a@b.org', 20, 580);
    hover(null, 20, 900);
    expect(first.hooks.hover.mock.calls).toEqual([['HTTPS://example.org/'], ['mailto:a@b.org'], [null], [null]]);
    expect(second.hooks.hover.mock.calls).toEqual([['mailto:a@b.org'], [null]]);
  });
});

describe('LinkGate', () => {
  beforeAll(() => setLocale('en'));
  afterEach(cleanup);

  it('lists the reasons, opens the link on demand, closes on Escape before the window sees it, on a press or a scroll', async () => {
    const onclose = vi.fn();
    const onopen = vi.fn();
    const flag: LinkReport = {
      href: 'http://1.2.3.4/pay',
      host: '1.2.3.4',
      reasons: [{ code: 'ip' }, { code: 'mismatch', param: 'bank.example' }],
    };
    render(LinkGate, { flag, x: 10, y: 20, onclose, onopen });
    const gate = screen.getByRole('alertdialog', { name: 'This link opens 1.2.3.4' });
    expect(gate.textContent).toContain('Points at a raw IP address instead of a site name');
    expect(gate.textContent).toContain('The link text shows bank.example, but it opens a different site');
    await fireEvent.click(screen.getByRole('button', { name: 'Open anyway' }));
    expect(onopen).toHaveBeenCalledWith('http://1.2.3.4/pay');

    const windowKeys = vi.fn();
    window.addEventListener('keydown', windowKeys);
    await fireEvent.keyDown(window, { key: 'Escape' });
    window.removeEventListener('keydown', windowKeys);
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(windowKeys).not.toHaveBeenCalled();
    await fireEvent.pointerDown(document.body);
    expect(onclose).toHaveBeenCalledTimes(2);
    await fireEvent.scroll(window);
    expect(onclose).toHaveBeenCalledTimes(3);
  });

  it('closes when a press takes the focus into a frame, not when the window loses it', async () => {
    const onclose = vi.fn();
    const flag: LinkReport = { href: 'http://bit.ly/x', host: 'bit.ly', reasons: [{ code: 'shortener' }] };
    render(LinkGate, { flag, x: 10, y: 20, onclose, onopen: vi.fn() });
    await fireEvent.blur(window);
    expect(onclose).not.toHaveBeenCalled();
    const frame = document.body.appendChild(document.createElement('iframe'));
    frame.focus();
    await fireEvent.blur(window);
    frame.remove();
    expect(onclose).toHaveBeenCalledTimes(1);
  });
});
