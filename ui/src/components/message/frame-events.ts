// What the message frame does with the pointer and the keyboard inside its document.

import type { LinkReport } from '../../lib/stores/mail';

export const kGateWidth = 336;
export const kGateHeight = 180;
const kMargin = 8;

export interface FrameHooks {
  /** The frame element, for its position in the window. */
  frame: HTMLIFrameElement;
  /** Flagged links by their exact `href`. */
  flagged(): Map<string, LinkReport>;
  openGate(flag: LinkReport, x: number, y: number): void;
  closeGate(): void;
  openInBrowser(href: string): void;
  hover?(href: string | null): void;
}

function linkOf(target: EventTarget | null): HTMLAnchorElement | null {
  const el = target as Element | null;
  if (!el || typeof el.closest !== 'function') return null;
  return el.closest('a[href]');
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));

/**
 * Wires a frame document: no context menu; clicks on links never navigate the frame, flagged
 * links open the gate at the pointer and other web links go to the browser; key presses are
 * re-sent to the window so its shortcuts work; hovered links are reported. Returns the undo.
 */
export function wireFrameDocument(doc: Document, hooks: FrameHooks): () => void {
  const win = hooks.frame.ownerDocument.defaultView ?? window;
  const onContextMenu = (e: Event) => e.preventDefault();
  const onClick = (e: MouseEvent) => {
    const a = linkOf(e.target);
    if (!a) {
      hooks.closeGate();
      return;
    }
    e.preventDefault();
    const href = a.getAttribute('href') ?? '';
    if (!/^https?:/i.test(href)) return;
    const flag = hooks.flagged().get(href);
    if (!flag) {
      hooks.closeGate();
      hooks.openInBrowser(href);
      return;
    }
    const box = hooks.frame.getBoundingClientRect();
    const x = clamp(e.clientX + box.left, kMargin, win.innerWidth - kGateWidth);
    const y = clamp(e.clientY + box.top + kMargin, kMargin, win.innerHeight - kGateHeight);
    hooks.openGate(flag, x, y);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.isComposing) return;
    const copy = new KeyboardEvent('keydown', {
      key: e.key,
      code: e.code,
      shiftKey: e.shiftKey,
      ctrlKey: e.ctrlKey,
      metaKey: e.metaKey,
      altKey: e.altKey,
      repeat: e.repeat,
      bubbles: true,
      cancelable: true,
    });
    if (!hooks.frame.ownerDocument.dispatchEvent(copy)) e.preventDefault();
  };
  const onOver = (e: MouseEvent) => {
    const href = linkOf(e.target)?.getAttribute('href') ?? null;
    hooks.hover?.(href !== null && /^(https?|mailto):/i.test(href) ? href : null);
  };
  const onOut = (e: MouseEvent) => {
    if (e.relatedTarget === null) hooks.hover?.(null);
  };
  doc.addEventListener('contextmenu', onContextMenu);
  doc.addEventListener('click', onClick);
  doc.addEventListener('keydown', onKey);
  doc.addEventListener('mouseover', onOver);
  doc.addEventListener('mouseout', onOut);
  return () => {
    doc.removeEventListener('contextmenu', onContextMenu);
    doc.removeEventListener('click', onClick);
    doc.removeEventListener('keydown', onKey);
    doc.removeEventListener('mouseover', onOver);
    doc.removeEventListener('mouseout', onOut);
  };
}

const kMinHeight = 40;
const kMaxHeight = 20000;

/** The height that shows the whole document without a vertical scroll bar (with a horizontal one). */
export function contentHeight(doc: Document, frameWindow: Window): number {
  const root = doc.documentElement;
  const body = doc.body;
  const extra = Math.max(0, frameWindow.innerHeight - root.clientHeight);
  const content = Math.max(body.scrollHeight, Math.ceil(body.getBoundingClientRect().height));
  return Math.min(Math.max(content, kMinHeight) + extra + 1, kMaxHeight);
}
