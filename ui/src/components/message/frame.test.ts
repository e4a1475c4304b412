import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { frameDocument, framePalette, hasOwnColours } from './frame-doc';
import { wireFrameDocument, type FrameHooks } from './frame-events';
import LinkGate from './LinkGate.svelte';
import { setLocale } from '../../lib/i18n';
import type { LinkReport } from '../../lib/stores/mail';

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

describe('frame document events', () => {
  const flag: LinkReport = { href: 'http://bit.ly/x', host: 'bit.ly', reasons: [{ code: 'shortener' }] };

  function setup() {
    const doc = document.implementation.createHTMLDocument('m');
    doc.body.innerHTML =
      '<a id="flagged" href="http://bit.ly/x">x</a><a id="plain" href="HTTPS://example.org/">y</a>' +
      '<a id="mail" href="mailto:a@b.org">m</a><a id="rel" href="/here">r</a><p id="text">t</p>';
    const frame = document.createElement('iframe');
    frame.getBoundingClientRect = () => ({ left: 300, top: 100 }) as DOMRect;
    const hooks = {
      frame,
      flagged: () => new Map([[flag.href, flag]]),
      openGate: vi.fn(),
      closeGate: vi.fn(),
      openInBrowser: vi.fn(),
      hover: vi.fn(),
    } satisfies FrameHooks;
    const undo = wireFrameDocument(doc, hooks);
    const click = (id: string, x = 10, y = 10) => {
      const ev = new MouseEvent('click', { bubbles: true, cancelable: true, clientX: x, clientY: y });
      doc.getElementById(id)!.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    return { doc, hooks, click, undo };
  }

  it('routes link clicks: flagged ones to the gate, web links to the browser, others nowhere', () => {
    const { hooks, click } = setup();
    expect(click('plain')).toBe(true);
    expect(hooks.openInBrowser).toHaveBeenCalledWith('HTTPS://example.org/');
    expect(click('mail')).toBe(true);
    expect(click('rel')).toBe(true);
    expect(hooks.openInBrowser).toHaveBeenCalledTimes(1);
    click('flagged', 20, 30);
    expect(hooks.openGate).toHaveBeenCalledWith(flag, 320, 138);
    click('text');
    expect(hooks.closeGate).toHaveBeenCalled();
  });

  it('keeps the gate inside the window', () => {
    const { hooks, click } = setup();
    click('flagged', window.innerWidth, window.innerHeight);
    expect(hooks.openGate).toHaveBeenCalledWith(flag, window.innerWidth - 336, window.innerHeight - 180);
  });

  it('re-sends key presses to the window and cancels them when the window did', () => {
    const { doc } = setup();
    const seen: string[] = [];
    const onKey = (e: KeyboardEvent) => {
      seen.push(`${e.key}${e.shiftKey ? '+shift' : ''}`);
      if (e.key === 'j') e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    const press = (key: string, init: KeyboardEventInit = {}) => {
      const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      doc.body.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(press('j')).toBe(true);
    expect(press('K', { shiftKey: true })).toBe(false);
    expect(press('x', { isComposing: true })).toBe(false);
    window.removeEventListener('keydown', onKey);
    expect(seen).toEqual(['j', 'K+shift']);
  });

  it('reports hovered web and mail links, and null on leaving', () => {
    const { doc, hooks } = setup();
    const over = (id: string) => doc.getElementById(id)!.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    over('mail');
    over('rel');
    doc.body.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: null }));
    expect(hooks.hover.mock.calls).toEqual([['mailto:a@b.org'], [null], [null]]);
  });
});

describe('LinkGate', () => {
  beforeAll(() => setLocale('en'));
  afterEach(cleanup);

  it('lists the reasons, opens the link on demand and closes on Escape before the window sees it', async () => {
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
  });
});
