import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, settle } from '../test/fake-shell';
import {
  kTypeAheadEvent,
  openComposer,
  placeTypeAheadIn,
  receiveTypeAhead,
  releaseTypeAhead,
  takeKeysFromPress,
} from './typeAhead';

/** A fake native side for each case. */
function useFakeShell(): () => FakeShell {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => shell.uninstall());
  return () => shell;
}

/** Presses a key on the window as the browser reports it; returns whether it was cancelled. */
function press(key: string, init: KeyboardEventInit = {}): boolean {
  const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  window.dispatchEvent(ev);
  return ev.defaultPrevented;
}
const typeText = (text: string) => [...text].forEach((k) => press(k));

describe('keys typed while a window opens', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  let shortcuts: string[];
  const shortcut = (e: KeyboardEvent) => shortcuts.push(e.key);
  beforeEach(() => {
    shell = current();
    shortcuts = [];
    shell.answer('shell:window_is_active', { ok: true });
    window.addEventListener('keydown', shortcut);
  });
  afterEach(() => {
    releaseTypeAhead();
    window.removeEventListener('keydown', shortcut);
    vi.useRealTimers();
  });

  const sent = () => shell.callsOf('shell:emit_to').map((c) => c.args);
  const handed = (id: number, text: string) => [{ target: `compose-${id}`, event: kTypeAheadEvent, payload: { text } }];
  /** The main window lost the keyboard: its blur, and the shell's mark behind the keys typed before. */
  const blur = () => window.dispatchEvent(new Event('blur'));
  const mark = () => press('Unidentified', { code: 'Unidentified' });

  it('are no shortcuts of the main window, and reach the window once the last typed before it took the keyboard has come', async () => {
    vi.useFakeTimers();
    let made!: (d: { id: number }) => void;
    const opening = openComposer(() => new Promise((done) => (made = done)));
    typeText('Yes');
    press('x');
    press('Backspace');
    press('v', { ctrlKey: true });
    press('Enter');
    expect(press('e')).toBe(true);
    made({ id: 7 });
    await opening;
    expect(shell.callsOf('open_compose_window').map((c) => c.args)).toEqual([{ draftId: 7 }]);
    typeText('!');
    blur();
    // Keys typed before the focus moved still come after the blur, however late.
    await vi.advanceTimersByTimeAsync(1_500);
    typeText('?');
    expect(sent()).toEqual([]);
    expect(mark()).toBe(true);
    expect(sent()).toEqual(handed(7, 'Yes\ne!?'));
    expect(shortcuts).toEqual([]);
    // The keys are the main window's again.
    expect(press('j')).toBe(false);
    expect(shortcuts).toEqual(['j']);
  });

  it('typed after the user came back to the main window are its own, what came before goes to the window', async () => {
    let made!: (d: { id: number }) => void;
    const opening = openComposer(() => new Promise((done) => (made = done)));
    typeText('ok');
    mark();
    expect(press('j')).toBe(false);
    made({ id: 12 });
    await opening;
    expect(sent()).toEqual(handed(12, 'ok'));
    expect(shortcuts).toEqual(['j']);
  });

  it('go nowhere when nothing opens, and the keys are the main window’s again', async () => {
    shell.answer('open_compose_window', { err: { code: 'db', message: 'no' } });
    const failing = openComposer(async () => ({ id: 8 }));
    typeText('ab');
    await expect(failing).rejects.toBeDefined();
    await openComposer(async () => null);
    expect(sent()).toEqual([]);
    expect(press('j')).toBe(false);
    expect(shortcuts).toEqual(['j']);
  });

  it('are handed over after a while when the main window keeps the keyboard', async () => {
    vi.useFakeTimers();
    const opening = openComposer(async () => ({ id: 9 }));
    typeText('hi');
    await opening;
    await vi.advanceTimersByTimeAsync(1_900);
    expect(sent()).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent()).toEqual(handed(9, 'hi'));
    expect(press('j')).toBe(false);
  });

  it('wait for the mark as long as the main window has lost the keyboard, up to a limit', async () => {
    vi.useFakeTimers();
    shell.answer('shell:window_is_active', { ok: false });
    const opening = openComposer(async () => ({ id: 13 }));
    typeText('o');
    await opening;
    await vi.advanceTimersByTimeAsync(5_000);
    typeText('k');
    expect(sent()).toEqual([]);
    await vi.advanceTimersByTimeAsync(7_000);
    expect(sent()).toEqual(handed(13, 'ok'));
    expect(press('j')).toBe(false);
  });

  it('of a second request go with the first one’s to the window that opens', async () => {
    const first = openComposer(() => new Promise(() => {}));
    typeText('ab');
    await openComposer(async () => ({ id: 10 }));
    typeText('c');
    mark();
    expect(sent()).toEqual(handed(10, 'abc'));
    void first;
  });
});

// The web view hands the page keys apart from pointer events, and the release of a button only
// once the page has handled its press: on a busy page, keys typed just after the click come
// between the press and the click.
describe('keys typed between the press of a button that opens a window and its click', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  let shortcuts: string[];
  let button: HTMLButtonElement;
  let stopTaking = () => {};
  // Whether the button's click opens a window this time, asked at the press.
  let opens = true;
  const shortcut = (e: KeyboardEvent) => shortcuts.push(e.key);
  beforeEach(() => {
    shell = current();
    shortcuts = [];
    opens = true;
    window.addEventListener('keydown', shortcut);
    button = document.createElement('button');
    button.addEventListener('click', () => {
      if (opens) void openComposer(async () => ({ id: 5 }));
    });
    document.body.append(button);
    stopTaking = takeKeysFromPress(button, () => opens).destroy;
  });
  afterEach(() => {
    stopTaking();
    releaseTypeAhead();
    window.removeEventListener('keydown', shortcut);
    document.body.innerHTML = '';
  });

  const pointer = (type: string, target: EventTarget, init: PointerEventInit = {}) =>
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, isPrimary: true, button: 0, ...init }));
  const down = (init?: PointerEventInit) => pointer('pointerdown', button, init);
  /** The release on the button, and the click that follows it in the same task. */
  const click = () => {
    pointer('pointerup', button);
    button.click();
  };
  const sent = () => shell.callsOf('shell:emit_to').map((c) => c.args);

  it.each([
    // [case, what the user does, text handed to the window, keys the mailbox took as its own]
    ['go to the window the click opens, as no shortcuts', () => (down(), typeText('ye'), click()), 'yes', []],
    [
      'go with those taken for a window already on its way to the one the click opens',
      () => {
        void openComposer(() => new Promise(() => {}));
        typeText('y');
        down();
        typeText('e');
        click();
      },
      'yes',
      [],
    ],
    [
      'go nowhere when the button is released elsewhere',
      () => (down(), typeText('ye'), pointer('pointerup', document.body)),
      null,
      ['s'],
    ],
    [
      'go nowhere when the press is cancelled',
      () => (down(), typeText('ye'), pointer('pointercancel', button)),
      null,
      ['s'],
    ],
    [
      'stay the mailbox’s when this click opens no window',
      () => ((opens = false), down(), typeText('ye'), click()),
      null,
      ['y', 'e', 's'],
    ],
    [
      'stay the mailbox’s for another button',
      () => (down({ button: 2 }), typeText('ye'), pointer('pointerup', button, { button: 2 })),
      null,
      ['y', 'e', 's'],
    ],
  ] as const)('%s', async (_name, act, handed, own) => {
    act();
    await settle();
    typeText('s');
    // The window that opened takes the keyboard: the shell's mark comes behind the keys.
    if (handed !== null) press('Unidentified', { code: 'Unidentified' });
    await settle();
    expect(sent()).toEqual(
      handed === null ? [] : [{ target: 'compose-5', event: kTypeAheadEvent, payload: { text: handed } }],
    );
    expect(shortcuts).toEqual(own);
  });
});

describe('in the new window, the text typed ahead', () => {
  const current = useFakeShell();
  let stopReceiving = () => {};
  let stopPlacing = () => {};
  beforeEach(() => {
    current();
    stopReceiving = receiveTypeAhead();
  });
  afterEach(() => {
    stopPlacing();
    stopReceiving();
    document.body.innerHTML = '';
  });

  const arrive = async (text: string) => {
    current().push({ event: kTypeAheadEvent, payload: { text } });
    await settle();
  };
  const field = (tag: 'input' | 'textarea', value: string) => {
    const el = document.createElement(tag);
    el.value = value;
    document.body.append(el);
    el.focus();
    el.setSelectionRange(0, 0);
    return el;
  };

  it.each([
    ['a reply’s body, text come before the field', 'textarea', true, 'Yes\nsure\n\n> quoted', 'Yes\nsure'.length],
    ['a reply’s body, text come after', 'textarea', false, 'Yes\nsure\n\n> quoted', 'Yes\nsure'.length],
    ['the To field, whose one line drops the line break', 'input', true, 'Yessure> quoted', 'Yessure'.length],
  ] as const)('goes to the start of %s', async (_name, tag, early, want, caret) => {
    const el = field(tag, '\n\n> quoted');
    const inputs: string[] = [];
    el.addEventListener('input', () => inputs.push(el.value));
    if (early) await arrive('Yes\nsure');
    stopPlacing = placeTypeAheadIn(el);
    if (!early) await arrive('Yes\nsure');
    expect(el.value).toBe(want);
    expect(inputs).toEqual([want]);
    expect([el.selectionStart, el.selectionEnd]).toEqual([caret, caret]);
  });

  it('comes before what was typed into the field itself, the caret staying after that', async () => {
    const el = field('textarea', '');
    stopPlacing = placeTypeAheadIn(el);
    el.value = 'and more';
    el.setSelectionRange(8, 8);
    await arrive('Typed first, ');
    expect(el.value).toBe('Typed first, and more');
    expect(el.selectionStart).toBe(el.value.length);
  });
});
