// Typed adapter around the bridge that the native shell injects at document start
// (window.__tavrin, contract in ui/BRIDGE.md). Everything above this file reaches the native side
// only through `invoke`, `listen`/`emit` and `Channel`.

/** The failure answer of a program command. */
export interface ErrorPayload {
  code: string;
  message: string;
}

/** What the native bridge script defines on `window.__tavrin`. */
export interface NativeBridge {
  /** Resolves with the command's answer; rejects with an ErrorPayload or a plain text. */
  invoke(cmd: string, args: unknown): Promise<unknown>;
}

/** One message that the native side hands to `window.__tavrinReceive`. */
export type NativeMessage =
  { event: string; payload?: unknown } | { channel: number; index: number; message?: unknown; end?: boolean };

declare global {
  interface Window {
    __tavrin?: NativeBridge;
    __tavrinReceive?: (message: NativeMessage) => void;
    /** Main window only: when the window first showed its own launch splash (wall-clock ms). */
    __tavrinSplashShownAt?: number;
    /** Main window only: answers to its first calls, handed over with its document. */
    __tavrinBootAnswers?: unknown;
  }
}

function bridge(): NativeBridge | undefined {
  const b = typeof window === 'undefined' ? undefined : window.__tavrin;
  return b && typeof b.invoke === 'function' ? b : undefined;
}

/** True when the page runs inside the shell's web view. */
export function inShell(): boolean {
  return bridge() !== undefined;
}

/** The rejection text when the page runs without the shell (a plain browser tab). */
export const kNoShell = 'the native shell is not available';

function isPlainValue(v: unknown): boolean {
  return v === null || typeof v === 'string' || typeof v === 'boolean' || (typeof v === 'number' && Number.isFinite(v));
}

/**
 * `value` as JSON would write it, rebuilt as plain data without writing any text: what `toJSON`
 * gives (a channel's reference), no undefined, function or symbol keys, null for undefined items
 * and for numbers JSON cannot hold. Every list and object is built afresh, so reactive state
 * (whose proxies the web view's structured clone refuses) goes as a snapshot. A `Uint8Array` (the
 * bytes of an attachment, many megabytes) goes as the number list the native side reads, made in
 * one pass and never written as JSON text. Throws a TypeError for a BigInt or a cycle, as JSON does.
 */
function toWire(value: unknown, path: Set<object>): unknown {
  if (typeof value === 'bigint') throw new TypeError('a BigInt cannot be sent');
  if (value === null || typeof value !== 'object') {
    return isPlainValue(value) ? value : typeof value === 'number' ? null : undefined;
  }
  if (value instanceof Uint8Array) return Array.from(value);
  const withJson = value as { toJSON?: () => unknown };
  if (typeof withJson.toJSON === 'function') return toWire(withJson.toJSON(), path);
  if (path.has(value)) throw new TypeError('a cyclic structure cannot be sent');
  path.add(value);
  let out: unknown;
  if (Array.isArray(value)) {
    out = value.map((item) => toWire(item, path) ?? null);
  } else {
    const obj: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      const w = toWire(item, path);
      if (w !== undefined) obj[key] = w;
    }
    out = obj;
  }
  path.delete(value);
  return out;
}

/** An answer the shell worked out before the page asked (see `takeHanded`). */
interface HandedAnswer {
  cmd: string;
  args: unknown;
  value: unknown;
}

function isHandedAnswer(v: unknown): v is HandedAnswer {
  return v !== null && typeof v === 'object' && typeof (v as HandedAnswer).cmd === 'string' && 'value' in v;
}

/** Whether two values in their wire form (plain JSON data) are equal. */
function sameWire(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => k in b && sameWire((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// The main window's page is handed the answers to the calls its boot makes first (its settings,
// the accounts, the folders, the first rows), worked out by the shell while the page's process
// started. They stand for the mailbox as it was then: what changed since comes as events, which
// wait until the page listens. So they answer the same calls (command and arguments) until the page
// listens to events, and no call after; any other call goes to the native side as always.
let handed: HandedAnswer[] = [];

function takeHanded(cmd: string, wire: unknown): HandedAnswer | undefined {
  if (typeof window !== 'undefined' && window.__tavrinBootAnswers !== undefined) {
    const given = window.__tavrinBootAnswers;
    handed = Array.isArray(given) ? given.filter(isHandedAnswer) : [];
    delete window.__tavrinBootAnswers;
  }
  return handed.find((a) => a.cmd === cmd && sameWire(a.args, wire));
}

/**
 * Calls a native command with one arguments object. Channels inside `args` travel as
 * references ({"__channel": id}); keys whose value is undefined are left out, which the native
 * side reads as null. Rejects exactly as the native side answers: an ErrorPayload object for a
 * command's failure, a plain text for a failure of the shell.
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(kNoShell);
  let wire: unknown;
  try {
    wire = toWire(args, new Set());
  } catch (e) {
    return Promise.reject(`arguments of ${cmd} cannot be sent: ${String(e)}`);
  }
  const answer = takeHanded(cmd, wire);
  // A copy for each call, as each answer from the native side is an object of its own.
  if (answer) return Promise.resolve(JSON.parse(JSON.stringify(answer.value ?? null)) as T);
  try {
    return b.invoke(cmd, wire) as Promise<T>;
  } catch (e) {
    return Promise.reject(String(e));
  }
}

type Handler = (payload: unknown, event: string) => void;
const listeners = new Map<string, Set<Handler>>();

/**
 * Registers a handler for a native or window-to-window event. Every window receives every event,
 * so nothing is sent to the native side. Returns the function that removes the handler.
 */
export function listen<T = unknown>(event: string, handler: (payload: T, event: string) => void): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as Handler;
  set.add(h);
  return () => {
    const s = listeners.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) listeners.delete(event);
  };
}

/**
 * Tells the native side that the page's listeners are registered. Events emitted before (while the
 * page loaded) were kept for it and arrive now, in order; each root view calls this once, right
 * after registering its listeners.
 */
export function eventsReady(): Promise<void> {
  handed = [];
  return invoke<void>('shell:events_ready');
}

/** Sends an event to every window, this one included. */
export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke<void>('shell:emit', { event, payload });
}

/** Sends an event to the one window with the given label. */
export function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  return invoke<void>('shell:emit_to', { target, event, payload });
}

const channels = new Map<number, Pick<Channel, 'receive'>>();
// Ids start at a random point so that messages still in flight for a previous load of the page
// cannot land on a channel of this one.
let nextChannelId = 1 + Math.floor(Math.random() * 0x40000000);

// A handler that throws must not stop delivery to others nor leave a channel stuck; the error
// still reaches the page's global error handler, which reports it.
function runHandler(fn: () => void): void {
  try {
    fn();
  } catch (e) {
    setTimeout(() => {
      throw e;
    });
  }
}

/**
 * A channel that a streaming command receives as an argument. The native side numbers its
 * messages from 0 and ends the stream with an end marker; the channel hands the messages to
 * `onmessage` strictly in number order, holding back early arrivals until the gap is filled,
 * and releases itself once every message up to the end has been delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #held = new Map<number, T>();
  #endAt: number | null = null;
  #open = true;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this);
  }

  /** Whether the channel still takes messages. */
  get open(): boolean {
    return this.#open;
  }

  /** Stops delivery and forgets the channel; later messages for it are ignored. */
  close(): void {
    this.#open = false;
    this.#held.clear();
    channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }

  /** Takes one numbered message (or the end marker) from the native side. */
  receive(index: number, hasMessage: boolean, message: unknown, end: boolean): void {
    if (!this.#open || !Number.isInteger(index) || index < this.#next) return;
    if (end) {
      const endAt = hasMessage ? index + 1 : index;
      if (this.#endAt === null || endAt < this.#endAt) this.#endAt = endAt;
    }
    if (hasMessage && !this.#held.has(index)) this.#held.set(index, message as T);
    while (this.#open && this.#held.has(this.#next)) {
      const m = this.#held.get(this.#next) as T;
      this.#held.delete(this.#next);
      this.#next++;
      runHandler(() => this.onmessage(m));
    }
    if (this.#open && this.#endAt !== null && this.#next >= this.#endAt) this.close();
  }
}

/** The number of channels still waiting for messages (for tests and diagnostics). */
export function openChannelCount(): number {
  return channels.size;
}

function receive(msg: NativeMessage): void {
  if (!msg || typeof msg !== 'object') return;
  if ('event' in msg && typeof msg.event === 'string') {
    const set = listeners.get(msg.event);
    if (!set) return;
    const payload = msg.payload === undefined ? null : msg.payload;
    for (const h of [...set]) runHandler(() => h(payload, msg.event));
    return;
  }
  if ('channel' in msg && typeof msg.channel === 'number') {
    const ch = channels.get(msg.channel);
    if (ch) ch.receive(msg.index, 'message' in msg, msg.message, msg.end === true);
  }
}

if (typeof window !== 'undefined') window.__tavrinReceive = receive;
