// The open modal panels of the window, newest last. The window's shortcuts ask whether any is open;
// Escape and the focus trap belong to the newest one only, so a panel opened over another closes first.

const open: HTMLElement[] = [];

/** Whether any modal panel is open in this window. */
export function modalOpen(): boolean {
  return open.length > 0;
}

/** Adds a panel on top of the open ones; the returned function takes it away again. */
export function pushModal(panel: HTMLElement): () => void {
  open.push(panel);
  return () => {
    const at = open.lastIndexOf(panel);
    if (at >= 0) open.splice(at, 1);
  };
}

/** Whether `panel` is the newest open panel. */
export function isTopModal(panel: HTMLElement): boolean {
  return open.at(-1) === panel;
}

const kFocusable = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'iframe',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The elements inside `panel` that Tab reaches, in document order. */
export function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(kFocusable)].filter((el) => !el.closest('[hidden], [inert]'));
}

/** Keeps Tab and Shift+Tab cycling within `panel`: past the last element to the first and back. */
export function keepTabInside(panel: HTMLElement, e: KeyboardEvent): void {
  if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
  const items = focusables(panel);
  const active = document.activeElement;
  if (items.length === 0) {
    e.preventDefault();
    panel.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && (active === first || active === panel || !panel.contains(active))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !panel.contains(active))) {
    e.preventDefault();
    first.focus();
  }
}
