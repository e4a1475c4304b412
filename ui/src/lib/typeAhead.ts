// Keys typed while a window is on its way. Between the key or click that asks for a new message,
// a reply or an AI conversation in its own window and the moment that window takes the keyboard,
// the draft is made and the window built; a brisk typist is already writing, and those keys still
// reach the main window, where a letter is a mailbox shortcut (E archives the open conversation).
// The main window takes them as text instead and hands them to the new window, which puts them at
// the start of its first field, before anything typed into the window itself. For a click, the
// keys are taken from the button's press on: the web view hands the page key presses apart from
// pointer events and sends the release only once the page has handled the press, so on a busy
// page keys typed just after the click reach it before the click does. (Keys that would overtake
// the press itself, sent right behind a move of the pointer, are held back by the shell until the
// page has seen the press.)

import { emitTo, listen } from './ipc/bridge';
import { api } from './ipc/api';
import { appWindow } from './ipc/window';

/** The event that carries the text to the new window: {text}. */
export const kTypeAheadEvent = 'window:type-ahead';
// Keys are taken for at most this long while the draft is made (a store or server that does not
// answer then lets go of the keyboard), and while the last keys typed still come after the window
// lost the keyboard...
const kWaitLimitMs = 10_000;
// ...and once the window is open, should the main window still have the keyboard this long after
// (a desktop that gives a new window no focus), they are the main window's again.
const kFocusLimitMs = 2_000;

/**
 * The press the shell sends behind the last key typed before the main window lost the keyboard
 * (the web view hands the page one key at a time, so those can come well after the blur): the
 * keysym of no key, which no keyboard sends.
 */
function isKeyboardLeftMark(e: KeyboardEvent): boolean {
  return e.key === 'Unidentified' && e.code === 'Unidentified';
}

let taking: TypeAhead | null = null;

class TypeAhead {
  #text = '';
  #label: string | null = null;
  // Every key typed in the main window before it lost the keyboard has come.
  #allIn = false;
  #done = false;
  #timer: ReturnType<typeof setTimeout>;

  /** A second request while one is on its way (a click on Compose) takes over what was typed. */
  constructor(earlier: TypeAhead | null) {
    if (earlier) {
      this.#text = earlier.#text;
      earlier.#stop();
    }
    window.addEventListener('keydown', this.#onKey, true);
    this.#timer = setTimeout(() => this.#finish(), kWaitLimitMs);
  }

  /** The window of `label` is open: the text goes to it once the keyboard has moved there. */
  opened(label: string): void {
    if (taking !== this) return;
    this.#label = label;
    if (this.#allIn) return this.#finish();
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      appWindow.isActive().then(
        (active) => {
          if (active) this.#finish();
          else this.#timer = setTimeout(() => this.#finish(), kWaitLimitMs);
        },
        () => this.#finish(),
      );
    }, kFocusLimitMs);
  }

  /** Nothing opens: what was typed goes nowhere, and the keys are the main window's again. */
  cancel(): void {
    this.#stop();
  }

  // Before any other handler of the page: no key is a shortcut or lands in a field here.
  #onKey = (e: KeyboardEvent): void => {
    if (e.isComposing) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (isKeyboardLeftMark(e)) {
      // Keys typed from now on are the main window's own (the user came back to it).
      this.#allIn = true;
      window.removeEventListener('keydown', this.#onKey, true);
      if (this.#label !== null) this.#finish();
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === 'Backspace') this.#text = Array.from(this.#text).slice(0, -1).join('');
    else if (e.key === 'Enter') this.#text += '\n';
    else if (Array.from(e.key).length === 1) this.#text += e.key;
  };

  #stop(): void {
    this.#done = true;
    window.removeEventListener('keydown', this.#onKey, true);
    clearTimeout(this.#timer);
    if (taking === this) taking = null;
  }

  #finish(): void {
    if (this.#done) return;
    this.#stop();
    if (this.#label !== null && this.#text !== '') {
      emitTo(this.#label, kTypeAheadEvent, { text: this.#text }).catch(() => {});
    }
  }
}

/** Lets go of the keys at once, handing nothing on (tests run one page's cases after another). */
export function releaseTypeAhead(): void {
  taking?.cancel();
}

/**
 * Opens the window that `open` opens, answering its label (nothing opens when it answers null),
 * taking the keys typed meanwhile to it. Failures reach the caller.
 */
export async function openTakingKeys(open: () => Promise<string | null>): Promise<void> {
  const typing = new TypeAhead(taking);
  taking = typing;
  try {
    const label = await open();
    if (label === null) return typing.cancel();
    typing.opened(label);
  } catch (e) {
    typing.cancel();
    throw e;
  }
}

/**
 * A Svelte action for a button whose click opens a window (`opens`, when given, tells at the press
 * whether this click will): keys are taken from its primary-button press on, and the click's
 * `openTakingKeys` takes over what was typed meanwhile. A press that ends in no request for a
 * window (released elsewhere, cancelled) hands the keys back to the main window, and those typed
 * while it lasted go nowhere, as when a window fails to open: they were meant for the window, and
 * as shortcuts of the mailbox they would act on it unasked.
 */
export function takeKeysFromPress(
  button: HTMLElement,
  opens?: () => boolean,
): { update(opens?: () => boolean): void; destroy(): void } {
  let willOpen = opens;
  const onPress = (e: PointerEvent) => {
    // Keys already taken for a window on its way go to the window this click asks for as well.
    if (e.button !== 0 || !e.isPrimary || taking || (willOpen && !willOpen())) return;
    const pressed = new TypeAhead(null);
    taking = pressed;
    const ended = () => {
      window.removeEventListener('pointerup', ended, true);
      window.removeEventListener('pointercancel', ended, true);
      // The click comes straight after the release, in the same task: by the next one, a request
      // for a window has taken the keys over (and this stops nothing).
      setTimeout(() => pressed.cancel(), 0);
    };
    window.addEventListener('pointerup', ended, true);
    window.addEventListener('pointercancel', ended, true);
  };
  button.addEventListener('pointerdown', onPress);
  return {
    update: (next) => (willOpen = next),
    destroy: () => button.removeEventListener('pointerdown', onPress),
  };
}

/** Opens the compose window of the draft that `draft` makes (nothing opens when it gives null). */
export function openComposer(draft: () => Promise<{ id: number } | null>): Promise<void> {
  return openTakingKeys(async () => {
    const made = await draft();
    if (!made) return null;
    await api.openComposeWindow(made.id);
    return `compose-${made.id}`;
  });
}

// ---- in the new window ----

let waiting = '';
let place: ((text: string) => void) | null = null;

/** Takes the text typed ahead for this window (register before the window says it listens). */
export function receiveTypeAhead(): () => void {
  return listen<{ text?: unknown } | null>(kTypeAheadEvent, (p) => {
    const text = typeof p?.text === 'string' ? p.text : '';
    if (text === '') return;
    if (place) place(text);
    else waiting += text;
  });
}

/**
 * The window's first field takes the text typed ahead, what came already and what comes later,
 * at its start: those keys were typed before any the field holds. The caret keeps its place in
 * what follows. Returns the function that stops it.
 */
export function placeTypeAheadIn(field: HTMLInputElement | HTMLTextAreaElement): () => void {
  const put = (text: string) => {
    const start = field.selectionStart ?? 0;
    const end = field.selectionEnd ?? start;
    const before = field.value.length;
    field.value = text + field.value;
    // A one-line field drops the line breaks of what it is given.
    const added = field.value.length - before;
    field.setSelectionRange(start + added, end + added);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  place = put;
  if (waiting !== '') put(waiting);
  waiting = '';
  return () => {
    if (place === put) place = null;
  };
}
