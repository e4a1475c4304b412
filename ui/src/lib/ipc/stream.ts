// The one helper through which the streamed AI commands run: it owns request ids, the channel
// and cancellation.

import { invoke } from './bridge';
import { Channel } from './bridge';
import { invokeWithChannel } from './api';
import { errorMessage } from './errors';
import type { AiStreamEvent, Citation } from './types';

export type StreamCommandName = 'ai_ask' | 'ai_chat' | 'ai_recap' | 'ai_translate' | 'ai_compose' | 'ai_analyze_style';

export interface StreamHandlers {
  delta(text: string): void;
  reasoning(): void;
  done(citations: Citation[]): void;
  error(code: string, message: string): void;
  progress?(current: number, total: number): void;
  toolCall?(id: string, kind: string, arg: string): void;
  toolDone?(id: string, count: number | null): void;
}

/**
 * The most answer text (UTF-16 units) one stream hands to its caller. The longest answer the
 * program asks a model for is 16,384 tokens, at some four characters a token a quarter of this;
 * a service that sends more is stopped here with `ai_too_long`, and what came up to the bound
 * stays with the caller. The page lays out an answer of this size in well under a second.
 */
export const kMaxAnswerChars = 1 << 18;
/** The message of the `ai_too_long` error. */
export const kTooLongMessage = 'the answer is too long to show';
// A window that is hidden gets no animation frames; its deltas still go out after this time.
const kHiddenFrameMs = 100;
// Text is handed on at most once in this time: each hand-on makes the page lay out and draw the
// answer's last block again, and a service that sends a delta per frame (a person's reading
// pace) would otherwise have it drawn at the display's full frame rate for minutes.
const kTextIntervalMs = 100;

/**
 * Runs `run` once, at the first animation frame from `delayMs` on, or kHiddenFrameMs after that,
 * whichever comes first. Returns the function that calls it off.
 */
function atNextFrame(run: () => void, delayMs = 0): () => void {
  let frame = 0;
  const askFrame = () => {
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(() => fire());
  };
  const delay = delayMs > 0 ? setTimeout(askFrame, delayMs) : undefined;
  if (delay === undefined) askFrame();
  const timer = setTimeout(() => fire(), delayMs + kHiddenFrameMs);
  const stop = () => {
    clearTimeout(delay);
    if (frame) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  const fire = () => {
    stop();
    run();
  };
  return stop;
}

/** The first `n` UTF-16 units of `text`, one fewer when the last would be half a character. */
function headOf(text: string, n: number): string {
  const code = text.charCodeAt(n - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

/** Request ids of AI streams that have neither finished nor been cancelled. */
export const liveRequests = new Set<string>();

function cancelRequest(requestId: string): void {
  liveRequests.delete(requestId);
  invoke('ai_cancel', { requestId }).catch(() => {});
}

/**
 * Runs a streamed AI command: adds `requestId` and `channel` to `args`, hands each channel
 * message to its handler in order, and turns a rejected call into `error("ai", message)`.
 * The text of `delta` messages is handed on joined, at an animation frame and at most once per
 * kTextIntervalMs, so that a stream costs the page a bounded number of updates a second however
 * many messages it sends; any other message first hands on the text before it. Past kMaxAnswerChars of text the request is cancelled and
 * ends with `error("ai_too_long")`.
 * Returns the cancel function; after it no handler runs again.
 */
export function streamCommand(
  cmd: StreamCommandName,
  args: Record<string, unknown>,
  handlers: StreamHandlers,
): () => void {
  const requestId = crypto.randomUUID();
  liveRequests.add(requestId);
  let cancelled = false;
  let chunks: string[] = [];
  let received = 0;
  let stopFrame: (() => void) | null = null;
  // When text was last handed on.
  let handedAt = -Infinity;

  const flush = () => {
    stopFrame?.();
    stopFrame = null;
    if (chunks.length === 0) return;
    const text = chunks.join('');
    chunks = [];
    handedAt = performance.now();
    handlers.delta(text);
  };

  const cancel = () => {
    if (cancelled) return;
    cancelled = true;
    stopFrame?.();
    stopFrame = null;
    chunks = [];
    channel.close();
    cancelRequest(requestId);
  };

  const onDelta = (text: string) => {
    const room = kMaxAnswerChars - received;
    if (text.length > room) {
      chunks.push(headOf(text, room));
      flush();
      cancel();
      handlers.error('ai_too_long', kTooLongMessage);
      return;
    }
    received += text.length;
    chunks.push(text);
    stopFrame ??= atNextFrame(flush, Math.max(0, handedAt + kTextIntervalMs - performance.now()));
  };

  const channel = new Channel<AiStreamEvent>((ev) => {
    if (cancelled || !ev || typeof ev !== 'object') return;
    if (ev.type === 'delta') {
      if (typeof ev.text === 'string' && ev.text !== '') onDelta(ev.text);
      return;
    }
    flush();
    if (ev.type === 'done' || ev.type === 'error') liveRequests.delete(requestId);
    switch (ev.type) {
      case 'reasoning':
        handlers.reasoning();
        break;
      case 'progress':
        handlers.progress?.(ev.current, ev.total);
        break;
      case 'toolCall':
        handlers.toolCall?.(ev.id, ev.kind, ev.arg);
        break;
      case 'toolDone':
        handlers.toolDone?.(ev.id, ev.count);
        break;
      case 'done':
        handlers.done(ev.citations);
        break;
      case 'error':
        handlers.error(ev.code, ev.message);
        break;
    }
  });

  invokeWithChannel(channel, cmd, { ...args, requestId, channel }).catch((e: unknown) => {
    if (cancelled) return;
    flush();
    liveRequests.delete(requestId);
    handlers.error('ai', errorMessage(e));
  });

  return cancel;
}

/** Cancels every stream still running; called when the page goes away. */
export function cancelLiveRequests(): void {
  for (const id of [...liveRequests]) cancelRequest(id);
}
