// What the message frames do with the pointer and the keyboard. A frame's document runs no script,
// and the web view runs no event listener in it either, not even one the page adds from outside.
// The shell therefore watches the web view itself and tells the page what happened: a link that
// was followed (the navigation is refused), the link under the pointer, and a key press that the
// frame left unhandled. The page finds the frame and the link it concerns here. The shell also
// holds back the context menu everywhere but in editable content.

import { listen } from '../../lib/ipc/bridge';
import type { LinkReport } from '../../lib/stores/mail';

export const kGateWidth = 336;
export const kGateHeight = 180;
const kMargin = 8;

/** A link followed inside a frame, and the pointer's place in the window at that moment. */
export const kFrameLinkEvent = 'frame:link';
/** The link now under the pointer (its address as the web view resolved it, or null). */
export const kFrameHoverEvent = 'frame:hover';
/** A key press that a frame holding the focus left unhandled. */
export const kFrameKeyEvent = 'frame:key';

interface PointerInput {
  href: string | null;
  x: number;
  y: number;
}

type KeyInput = Pick<KeyboardEventInit, 'key' | 'code' | 'shiftKey' | 'ctrlKey' | 'metaKey' | 'altKey' | 'repeat'>;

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

const frames = new Set<FrameHooks>();
let hovered: FrameHooks | null = null;
let listening = false;

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));

function covers(el: Element, x: number, y: number): boolean {
  return Array.from(el.getClientRects()).some((r) => x >= r.left && x < r.right && y >= r.top && y < r.bottom);
}

interface Hit {
  hooks: FrameHooks;
  anchor: HTMLAnchorElement;
  /** The click point in the window, or the link's lower left corner when it was not under the pointer. */
  x: number;
  y: number;
}

/**
 * The link with the resolved address `href` that the input at (x, y) concerns: the one under the
 * pointer, else the one holding the focus (followed with Enter), else the first with that address.
 */
function findLink(href: string, x: number, y: number): Hit | null {
  const candidates: { hooks: FrameHooks; box: DOMRect; anchors: HTMLAnchorElement[] }[] = [];
  for (const hooks of frames) {
    const doc = hooks.frame.contentDocument;
    if (!doc) continue;
    const anchors = Array.from(doc.querySelectorAll<HTMLAnchorElement>('a[href]')).filter((a) => a.href === href);
    if (anchors.length > 0) candidates.push({ hooks, box: hooks.frame.getBoundingClientRect(), anchors });
  }
  for (const { hooks, box, anchors } of candidates) {
    const under = anchors.find((a) => covers(a, x - box.left, y - box.top));
    if (under) return { hooks, anchor: under, x, y };
  }
  const corner = (hooks: FrameHooks, box: DOMRect, anchor: HTMLAnchorElement): Hit => {
    const r = anchor.getClientRects()[0];
    return r ? { hooks, anchor, x: box.left + r.left, y: box.top + r.bottom } : { hooks, anchor, x, y };
  };
  for (const { hooks, box, anchors } of candidates) {
    const focused = anchors.find((a) => a === a.ownerDocument.activeElement);
    if (focused) return corner(hooks, box, focused);
  }
  const first = candidates[0];
  return first ? corner(first.hooks, first.box, first.anchors[0]) : null;
}

/** A followed link: flagged ones open the gate at the click point, other web links the browser. */
function onLink({ href, x, y }: PointerInput): void {
  const hit = href === null ? null : findLink(href, x, y);
  if (!hit) return;
  const { hooks, anchor } = hit;
  const attr = anchor.getAttribute('href') ?? '';
  if (!/^https?:/i.test(attr)) return;
  const flag = hooks.flagged().get(attr);
  if (!flag) {
    hooks.closeGate();
    hooks.openInBrowser(anchor.href);
    return;
  }
  const win = hooks.frame.ownerDocument.defaultView ?? window;
  hooks.openGate(
    flag,
    clamp(hit.x, kMargin, win.innerWidth - kGateWidth),
    clamp(hit.y + kMargin, kMargin, win.innerHeight - kGateHeight),
  );
}

/** Web and mail links under the pointer are reported by their `href`; anything else as null. */
function onHover({ href, x, y }: PointerInput): void {
  const hit = href === null ? null : findLink(href, x, y);
  if (hovered && hovered !== hit?.hooks) hovered.hover?.(null);
  hovered = hit?.hooks ?? null;
  if (!hit) return;
  const attr = hit.anchor.getAttribute('href') ?? '';
  hit.hooks.hover?.(/^(https?|mailto):/i.test(attr) ? attr : null);
}

/** A key press in a frame goes to the window as a new event, so that its shortcuts work. */
function onKey(key: KeyInput): void {
  for (const { frame } of frames) {
    const doc = frame.ownerDocument;
    if (doc.activeElement !== frame) continue;
    doc.dispatchEvent(new KeyboardEvent('keydown', { ...key, bubbles: true, cancelable: true }));
    return;
  }
}

/** Routes the shell's reports of input inside `hooks.frame` to it; returns the undo. */
export function registerFrame(hooks: FrameHooks): () => void {
  if (!listening) {
    listening = true;
    listen<PointerInput>(kFrameLinkEvent, onLink);
    listen<PointerInput>(kFrameHoverEvent, onHover);
    listen<KeyInput>(kFrameKeyEvent, onKey);
  }
  frames.add(hooks);
  return () => {
    frames.delete(hooks);
    if (hovered !== hooks) return;
    hovered = null;
    hooks.hover?.(null);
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
