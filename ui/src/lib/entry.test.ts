import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  allowsContextMenu,
  installContextMenuGuard,
  installDragRegions,
  installErrorReporting,
  installUnloadCancel,
} from './entry';
import { streamCommand } from './ipc/stream';
import { FakeShell, settle } from '../test/fake-shell';

describe('context menu', () => {
  const kCases: Array<[string, string, boolean]> = [
    ['text input', '<input id="t">', true],
    ['search input', '<input id="t" type="search">', true],
    ['password input', '<input id="t" type="password">', true],
    ['checkbox', '<input id="t" type="checkbox">', false],
    ['text area', '<textarea id="t"></textarea>', true],
    ['editable content', '<div contenteditable="true"><span id="t">x</span></div>', true],
    ['plain text', '<p><span id="t">x</span></p>', false],
    ['button', '<button id="t">x</button>', false],
  ];

  it.each(kCases)('%s', (_name, html, allowed) => {
    document.body.innerHTML = html;
    const el = document.getElementById('t')!;
    // jsdom does not compute isContentEditable; the attribute stands in for it.
    if (el.closest('[contenteditable="true"]')) Object.defineProperty(el, 'isContentEditable', { value: true });
    expect(allowsContextMenu(el)).toBe(allowed);
  });

  it('the guard cancels the menu outside editable places', () => {
    installContextMenuGuard(document);
    document.body.innerHTML = '<p id="p">x</p><textarea id="a"></textarea>';
    const fire = (id: string) => {
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(fire('p')).toBe(true);
    expect(fire('a')).toBe(false);
  });
});

describe('page-wide handlers', () => {
  let shell: FakeShell;
  afterEach(() => shell.uninstall());

  it('report uncaught errors and unhandled rejections', async () => {
    shell = new FakeShell().install();
    const win = new EventTarget() as unknown as Window;
    installErrorReporting(win);
    const err = new Error('kaput');
    err.stack = 'Error: kaput\n    at x';
    win.dispatchEvent(Object.assign(new Event('error'), { error: err, message: 'kaput' }));
    win.dispatchEvent(Object.assign(new Event('error'), { error: null, message: 'Script error.' }));
    win.dispatchEvent(
      Object.assign(new Event('unhandledrejection'), { reason: { code: 'io', message: 'io error: gone' } }),
    );
    await settle();
    expect(shell.callsOf('log_frontend_error').map((c) => c.args.message)).toEqual([
      'error: Error: kaput\n    at x',
      'error: Script error.',
      'unhandledrejection: io error: gone',
    ]);
  });

  it('closing the page cancels both running AI answers', async () => {
    shell = new FakeShell().install();
    shell.answer('ai_chat', 'pending');
    const win = new EventTarget() as unknown as Window;
    installUnloadCancel(win);
    const noop = { delta() {}, reasoning() {}, done() {}, error() {} };
    streamCommand('ai_chat', { turns: [] }, noop);
    streamCommand('ai_chat', { turns: [] }, noop);
    await settle();
    const ids = shell.callsOf('ai_chat').map((c) => c.args.requestId);
    win.dispatchEvent(new Event('pagehide'));
    win.dispatchEvent(new Event('beforeunload'));
    await settle();
    expect(
      shell
        .callsOf('ai_cancel')
        .map((c) => c.args.requestId)
        .sort(),
    ).toEqual([...ids].sort());
  });
});

describe('drag regions', () => {
  let shell: FakeShell;
  afterEach(() => shell.uninstall());
  installDragRegions(document);
  // The window buttons are a chunk of their own: loaded once here, each press finds it ready.
  beforeAll(() => import('./ipc/window'));

  const kCases: Array<[string, string, MouseEventInit, string[]]> = [
    [
      'press on the title bar moves the window',
      '<header data-drag-region><span id="t">Tavrin</span></header>',
      {},
      ['shell:window_start_drag'],
    ],
    [
      'double click maximises',
      '<header data-drag-region><span id="t">Tavrin</span></header>',
      { detail: 2 },
      ['shell:window_toggle_maximize'],
    ],
    [
      'a button in the title bar keeps its click',
      '<header data-drag-region><button><i id="t">x</i></button></header>',
      {},
      [],
    ],
    ['a search field in the title bar keeps its click', '<header data-drag-region><input id="t"></header>', {}, []],
    [
      'a marked control keeps its click',
      '<header data-drag-region><div data-no-drag><b id="t">A</b></div></header>',
      {},
      [],
    ],
    [
      'the right button does nothing',
      '<header data-drag-region><span id="t">Tavrin</span></header>',
      { button: 2 },
      [],
    ],
    ['outside a drag region nothing moves', '<main><span id="t">mail</span></main>', {}, []],
  ];

  it.each(kCases)('%s', async (_name, html, init, sent) => {
    shell = new FakeShell().install();
    document.body.innerHTML = html;
    document
      .getElementById('t')!
      .dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, detail: 1, ...init }));
    await settle();
    await settle();
    expect(shell.calls.map((c) => c.cmd).filter((c) => c.startsWith('shell:window'))).toEqual(sent);
  });
});
