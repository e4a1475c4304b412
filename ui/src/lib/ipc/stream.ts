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

/** Request ids of AI streams that have neither finished nor been cancelled. */
export const liveRequests = new Set<string>();

function cancelRequest(requestId: string): void {
  liveRequests.delete(requestId);
  invoke('ai_cancel', { requestId }).catch(() => {});
}

/**
 * Runs a streamed AI command: adds `requestId` and `channel` to `args`, hands each channel
 * message to its handler in order, and turns a rejected call into `error("ai", message)`.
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

  const channel = new Channel<AiStreamEvent>((ev) => {
    if (cancelled || !ev || typeof ev !== 'object') return;
    if (ev.type === 'done' || ev.type === 'error') liveRequests.delete(requestId);
    switch (ev.type) {
      case 'delta':
        handlers.delta(ev.text);
        break;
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
    liveRequests.delete(requestId);
    handlers.error('ai', errorMessage(e));
  });

  return () => {
    if (cancelled) return;
    cancelled = true;
    channel.close();
    cancelRequest(requestId);
  };
}

/** Cancels every stream still running; called when the page goes away. */
export function cancelLiveRequests(): void {
  for (const id of [...liveRequests]) cancelRequest(id);
}
