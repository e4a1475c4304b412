// What every window's script does before it mounts its root view.

import { reportError } from './ipc/errors';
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
