// What every window's script does before it mounts its root view.

import { reportError } from './ipc/errors';
import { currentWindow } from './ipc/shell';
import { cancelLiveRequests } from './ipc/stream';

/** Reports uncaught errors and unhandled promise rejections to the native log. */
export function installErrorReporting(win: Window): void {
  win.addEventListener('error', (ev: ErrorEvent) => {
    reportError('error', ev.error ?? ev.message);
  });
  win.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    reportError('unhandledrejection', ev.reason);
  });
}

/** Text inputs, text areas and editable content keep the context menu (copy, paste). */
export function allowsContextMenu(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest('textarea')) return true;
  const input = target.closest('input');
  if (input) {
    const type = (input.getAttribute('type') ?? 'text').toLowerCase();
    return ['text', 'search', 'email', 'url', 'tel', 'password', 'number'].includes(type);
  }
  return target instanceof HTMLElement && target.isContentEditable === true;
}

/** Suppresses the browser's context menu everywhere else. */
export function installContextMenuGuard(doc: Document): void {
  doc.addEventListener('contextmenu', (ev) => {
    if (!allowsContextMenu(ev.target)) ev.preventDefault();
  });
}

/** Cancels every live AI stream when the page goes away (window closed or reloaded). */
export function installUnloadCancel(win: Window): void {
  win.addEventListener('pagehide', cancelLiveRequests);
  win.addEventListener('beforeunload', cancelLiveRequests);
}

/** Controls inside a drag region keep their own clicks. */
const kNoDrag =
  'button, a, input, select, textarea, label, [role="button"], [role="menu"], [contenteditable="true"], [data-no-drag]';

/** Whether a press at `target` moves the window: inside a `data-drag-region`, not on a control. */
export function startsWindowDrag(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('[data-drag-region]') !== null && target.closest(kNoDrag) === null;
}

/**
 * The windows have no title bar of the window manager: a primary-button press on a drag region
 * moves the window, a double click there maximises or restores it.
 */
export function installDragRegions(doc: Document): void {
  doc.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || !startsWindowDrag(ev.target)) return;
    ev.preventDefault();
    const act = ev.detail >= 2 ? 'toggleMaximize' : 'startDrag';
    currentWindow()
      .then((w) => w[act]())
      .catch((e) => reportError('window drag', e));
  });
}
