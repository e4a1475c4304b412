// The AI conversations of the main window: the question about one message ("ask"), the mailbox
// chat ("chat") and the digest of a folder's unread mail ("recap"). A session is a plain record
// changed only through `applySessionEvent`, so a detached window can replay the same events on
// its copy while the main window keeps running the requests.

import { get, writable } from 'svelte/store';
import { api, aiApi } from '../ipc/api';
import { emit, listen } from '../ipc/bridge';
import { aiErrorText } from '../ipc/errors';
import { streamCommand, type StreamHandlers } from '../ipc/stream';
import type { Citation } from '../ipc/types';
import { messageKey, messageRef, requestMessage, type MessageRef } from './message-ref';
import { openTakingKeys } from '../typeAhead';

export type SessionKind = 'ask' | 'chat' | 'recap';
export type StepKind = 'search' | 'read' | 'fetch';

export interface Turn {
  role: 'user' | 'assistant';
  content: string;
  citations: Citation[];
}

export interface Step {
  id: string;
  kind: string;
  arg: string;
  count: number | null;
  done: boolean;
}

export interface AiSession {
  id: number;
  kind: SessionKind;
  title: string;
  /** The message asked about (an ask), or open when the chat began (a chat); never its row id alone. */
  message: MessageRef | null;
  folderId: number | null;
  flagged: boolean;
  progress: { current: number; total: number } | null;
  scannedTotal: number;
  markedCount: number;
  turns: Turn[];
  answer: string;
  reasoning: boolean;
  steps: Step[];
  status: 'idle' | 'streaming' | 'error';
  errorText: string;
  pending: string;
  detached: boolean;
  open: boolean;
  expanded: boolean;
}

export type SessionEvent =
  | { type: 'user'; content: string }
  | { type: 'start' }
  | { type: 'progress'; current: number; total: number }
  | { type: 'delta'; text: string }
  | { type: 'reasoning' }
  | { type: 'cancelled' }
  | { type: 'toolCall'; id: string; kind: string; arg: string }
  | { type: 'toolDone'; id: string; count: number | null }
  | { type: 'answer'; content: string; citations: Citation[] }
  | { type: 'recap'; seed: string; content: string; citations: Citation[] }
  | { type: 'marked'; n: number }
  | { type: 'fail'; why: string };

/** The opening question of every recap conversation. */
export const kRecapSeed = 'Catch me up on my inbox.';
export const kMaxAskSessions = 10;
const kDeltaBatchMs = 50;

export function hasOutput(s: AiSession): boolean {
  return s.reasoning || s.answer !== '' || s.steps.length > 0;
}

const kCleared = { answer: '', reasoning: false, steps: [] as Step[] };

/** The one function that changes a session: returns the session after `ev`. */
export function applySessionEvent(s: AiSession, ev: SessionEvent): AiSession {
  switch (ev.type) {
    case 'user':
      return {
        ...s,
        ...kCleared,
        turns: [...s.turns, { role: 'user', content: ev.content, citations: [] }],
        status: 'streaming',
        errorText: '',
        pending: '',
        title: s.title === '' ? ev.content : s.title,
      };
    case 'start':
      return { ...s, ...kCleared, status: 'streaming', errorText: '' };
    case 'progress':
      return {
        ...s,
        progress: { current: ev.current, total: ev.total },
        scannedTotal: Math.max(s.scannedTotal, ev.total),
      };
    case 'delta':
      return { ...s, progress: null, answer: s.answer + ev.text };
    case 'reasoning':
      return { ...s, progress: null, reasoning: true };
    case 'cancelled':
      return { ...s, ...kCleared, progress: null, status: 'idle' };
    case 'toolCall':
      return { ...s, steps: [...s.steps, { id: ev.id, kind: ev.kind, arg: ev.arg, count: null, done: false }] };
    case 'toolDone':
      return { ...s, steps: s.steps.map((st) => (st.id === ev.id ? { ...st, count: ev.count, done: true } : st)) };
    case 'answer':
      return {
        ...s,
        ...kCleared,
        turns: [...s.turns, { role: 'assistant', content: ev.content, citations: ev.citations }],
        status: 'idle',
      };
    case 'recap':
      return {
        ...s,
        ...kCleared,
        progress: null,
        turns: [
          { role: 'user', content: ev.seed, citations: [] },
          { role: 'assistant', content: ev.content, citations: ev.citations },
        ],
        status: 'idle',
      };
    case 'marked':
      return { ...s, markedCount: ev.n };
    case 'fail': {
      const last = s.turns[s.turns.length - 1];
      const failedQuestion = last?.role === 'user';
      // The answer streamed before the failure stays on screen above the error.
      return {
        ...s,
        ...kCleared,
        answer: s.answer.trim() === '' ? '' : s.answer,
        progress: null,
        turns: failedQuestion ? s.turns.slice(0, -1) : s.turns,
        pending: failedQuestion ? last.content : s.pending,
        status: 'error',
        errorText: ev.why,
      };
    }
  }
}

/** The citation as it opens now, or null once it is no longer the message cited. */
export async function citationTarget(c: Citation): Promise<Citation | null> {
  if (c.gone) return null;
  try {
    return await aiApi.citation(c);
  } catch {
    return null;
  }
}

/** The citations of all turns, one per index, a later turn's citation replacing an earlier one. */
export function priorCitations(turns: Turn[]): Citation[] {
  const byIndex = new Map<number, Citation>();
  for (const t of turns) for (const c of t.citations) byIndex.set(c.index, c);
  return [...byIndex.values()];
}

/** A session in its initial state. */
export function newSession(id: number, kind: SessionKind, fields: Partial<AiSession> = {}): AiSession {
  return {
    id,
    kind,
    title: '',
    message: null,
    folderId: null,
    flagged: false,
    progress: null,
    scannedTotal: 0,
    markedCount: 0,
    turns: [],
    answer: '',
    reasoning: false,
    steps: [],
    status: 'idle',
    errorText: '',
    pending: '',
    detached: false,
    open: true,
    expanded: false,
    ...fields,
  };
}

/** What the sessions need of the rest of the main window. */
export interface SessionsHost {
  /** A text of the language tables, with its parameters. */
  t(key: string, params?: Record<string, unknown>): string;
  /** Shows a recap conversation's rows as read. */
  markThreadRead(threadId: number): void;
  /** A recap came back from its window: select its folder, close the conversation, open the recap. */
  showRecap(folderId: number | null): void;
  /** A chat came back from its window: open the command palette. */
  showPalette(): void;
}

type WindowMessage = { id: number; kind: 'ready' } | { id: number; kind: 'ask'; question: string };

export class AiSessions {
  readonly sessions = writable<AiSession[]>([]);
  #host: SessionsHost;
  #nextId = 1;
  #cancels = new Map<number, () => void>();
  #buffers = new Map<number, string>();
  #flushTimer: ReturnType<typeof setTimeout> | null = null;
  #listening = false;

  constructor(host: SessionsHost) {
    this.#host = host;
  }

  subscribe = this.sessions.subscribe;

  #list(): AiSession[] {
    return get(this.sessions);
  }

  byId(id: number): AiSession | undefined {
    return this.#list().find((s) => s.id === id);
  }

  #set(id: number, fields: Partial<AiSession>): void {
    this.sessions.update((list) => list.map((s) => (s.id === id ? { ...s, ...fields } : s)));
  }

  #new(kind: SessionKind, fields: Partial<AiSession>): AiSession {
    return newSession(this.#nextId++, kind, fields);
  }

  /** Applies `ev` to the session and relays it to the session's window when it is detached. */
  dispatch(id: number, ev: SessionEvent): void {
    let detached = false;
    this.sessions.update((list) =>
      list.map((s) => {
        if (s.id !== id) return s;
        detached = s.detached;
        return applySessionEvent(s, ev);
      }),
    );
    if (!detached) return;
    if (ev.type === 'delta') {
      this.#buffers.set(id, (this.#buffers.get(id) ?? '') + ev.text);
      this.#flushTimer ??= setTimeout(() => this.#flush(), kDeltaBatchMs);
      return;
    }
    this.#flush();
    this.#toWindow({ id, ev });
  }

  #toWindow(payload: { id: number; ev: SessionEvent } | { id: number; sync: AiSession }): void {
    emit('ai-chat:to-window', payload).catch(() => {});
  }

  #flush(): void {
    if (this.#flushTimer !== null) clearTimeout(this.#flushTimer);
    this.#flushTimer = null;
    const buffered = [...this.#buffers];
    this.#buffers.clear();
    for (const [id, text] of buffered) if (text !== '') this.#toWindow({ id, ev: { type: 'delta', text } });
  }

  /** The ask session of the message: of that message, not of another that took its row id. */
  askFor(message: MessageRef | null | undefined): AiSession | undefined {
    if (message == null) return undefined;
    const key = messageKey(message);
    return this.#list().find((s) => s.kind === 'ask' && s.message !== null && messageKey(s.message) === key);
  }

  paletteChat(): AiSession | undefined {
    return this.#list().find((s) => s.kind === 'chat' && !s.detached);
  }

  recap(): AiSession | undefined {
    return this.#list().find((s) => s.kind === 'recap' && !s.detached);
  }

  recapFor(folderId: number | null | undefined): AiSession | undefined {
    if (folderId == null) return undefined;
    return this.#list().find((s) => s.kind === 'recap' && s.folderId === folderId);
  }

  /** The ask session of the message (a new one when it has none), opened and moved last. */
  openAsk(message: MessageRef, title: string, flagged: boolean): AiSession {
    const existing = this.askFor(message);
    const s = existing ?? this.#new('ask', { message: messageRef(message), title, flagged, open: false });
    this.#moveLast({ ...s, open: true });
    this.#trimAsks();
    return this.byId(s.id)!;
  }

  /** Keeps the title and flag of the message's ask session (if any) in step with the message. */
  followAsk(message: MessageRef, title: string, flagged: boolean): void {
    const s = this.askFor(message);
    if (s && (s.title !== title || s.flagged !== flagged)) this.#set(s.id, { title, flagged });
  }

  toggleExpand(session: AiSession): void {
    const s = this.byId(session.id);
    if (s) this.#set(s.id, { expanded: !s.expanded });
  }

  #moveLast(s: AiSession): void {
    this.sessions.update((list) => [...list.filter((x) => x.id !== s.id), s]);
  }

  // Keeps at most ten ask sessions, removing the oldest that are neither detached nor streaming.
  #trimAsks(): void {
    const list = this.#list();
    let excess = list.filter((s) => s.kind === 'ask').length - kMaxAskSessions;
    if (excess <= 0) return;
    const removed = new Set<number>();
    for (const s of list) {
      if (excess <= 0) break;
      if (s.kind === 'ask' && !s.detached && s.status !== 'streaming') {
        removed.add(s.id);
        excess--;
      }
    }
    this.sessions.set(list.filter((s) => !removed.has(s.id)));
  }

  #run(id: number, cancel: () => void): void {
    this.#cancels.set(id, cancel);
  }

  #finished(id: number): void {
    this.#cancels.delete(id);
  }

  #failWith(id: number, code: string, message: string): void {
    this.#finished(id);
    this.dispatch(id, { type: 'fail', why: aiErrorText(code, message, (k, p) => this.#host.t(k, p)) });
  }

  #streamHandlers(id: number, onDone: (answer: string, citations: Citation[]) => void): StreamHandlers {
    return {
      delta: (text) => this.dispatch(id, { type: 'delta', text }),
      reasoning: () => this.dispatch(id, { type: 'reasoning' }),
      toolCall: (stepId, kind, arg) => this.dispatch(id, { type: 'toolCall', id: stepId, kind, arg }),
      toolDone: (stepId, count) => this.dispatch(id, { type: 'toolDone', id: stepId, count }),
      done: (citations) => {
        this.#finished(id);
        const answer = this.byId(id)?.answer ?? '';
        if (answer.trim() === '') this.dispatch(id, { type: 'fail', why: this.#host.t('ai.no_answer') });
        else onDone(answer, citations);
      },
      error: (code, message) => this.#failWith(id, code, message),
    };
  }

  /** Runs a question in the session, cancelling its previous request first. */
  send(session: AiSession, question: string): void {
    const q = question.trim();
    const s = this.byId(session.id);
    if (!s || q === '' || s.status === 'streaming') return;
    this.#cancelRequest(s.id);
    this.dispatch(s.id, { type: 'user', content: q });
    const now = this.byId(s.id)!;
    const turns = now.turns.map((t) => ({ role: t.role, content: t.content }));
    const handlers = this.#streamHandlers(s.id, (content, citations) =>
      this.dispatch(s.id, { type: 'answer', content, citations }),
    );
    const cancel =
      now.kind === 'ask'
        ? streamCommand('ai_ask', { message: now.message && requestMessage(now.message), turns }, handlers)
        : streamCommand(
            'ai_chat',
            {
              turns,
              priorCitations: priorCitations(now.turns),
              contextMessage: now.message && requestMessage(now.message),
            },
            handlers,
          );
    this.#run(s.id, cancel);
  }

  /** A new recap of the folder's unread mail, replacing the recap shown in the main window. */
  startRecap(folderId: number): AiSession {
    for (const r of this.#list().filter((x) => x.kind === 'recap' && !x.detached)) this.drop(r);
    const s = this.#new('recap', { folderId, title: this.#host.t('ai.recap_title') });
    this.sessions.update((list) => [...list, s]);
    this.dispatch(s.id, { type: 'start' });
    const handlers = this.#streamHandlers(s.id, (content, citations) => {
      this.dispatch(s.id, { type: 'recap', seed: kRecapSeed, content, citations });
      this.#markCitedRead(s.id, citations);
    });
    handlers.progress = (current, total) => this.dispatch(s.id, { type: 'progress', current, total });
    delete handlers.toolCall;
    delete handlers.toolDone;
    this.#run(s.id, streamCommand('ai_recap', { folderId }, handlers));
    return this.byId(s.id)!;
  }

  #markCitedRead(id: number, all: Citation[]): void {
    // A citation gone while the recap ran names a row another message may have taken.
    const citations = all.filter((c) => !c.gone);
    const messageIds = [...new Set(citations.map((c) => c.messageId))];
    if (messageIds.length === 0) return;
    this.dispatch(id, { type: 'marked', n: messageIds.length });
    const threads = new Set(citations.map((c) => c.threadId).filter((t): t is number => t !== null));
    for (const t of threads) this.#host.markThreadRead(t);
    api.markRead(messageIds, true).catch(() => {});
  }

  /** A new mailbox chat (replacing the palette's) that starts with `question`. */
  startPaletteChat(question: string, context: MessageRef | null): AiSession {
    const old = this.paletteChat();
    if (old) this.drop(old);
    const s = this.#new('chat', { message: context && messageRef(context) });
    this.sessions.update((list) => [...list, s]);
    this.send(s, question);
    return this.byId(s.id)!;
  }

  #cancelRequest(id: number): void {
    const cancel = this.#cancels.get(id);
    this.#cancels.delete(id);
    cancel?.();
  }

  #cancel(id: number): void {
    this.#cancelRequest(id);
    if (this.byId(id)?.status === 'streaming') this.dispatch(id, { type: 'cancelled' });
  }

  drop(session: AiSession): void {
    this.#cancel(session.id);
    this.#buffers.delete(session.id);
    this.sessions.update((list) => list.filter((s) => s.id !== session.id));
  }

  close(session: AiSession): void {
    this.#cancel(session.id);
    this.#set(session.id, { open: false, expanded: false });
  }

  /**
   * Pops the session out into its own window, where what is typed meanwhile goes (a follow-up
   * question); if the window cannot open, it stays here.
   */
  detach(session: AiSession): Promise<void> {
    const s = this.byId(session.id);
    if (!s) return Promise.resolve();
    const { detached, expanded } = s;
    this.#set(s.id, { detached: true, open: false, expanded: false });
    this.listen();
    return openTakingKeys(async () => {
      await aiApi.openWindow(s.id, s.title);
      return `ai-chat-${s.id}`;
    }).catch(() => this.#set(s.id, { detached, expanded, open: !detached }));
  }

  /** Registers the window-to-window listeners once. */
  listen(): void {
    if (this.#listening) return;
    this.#listening = true;
    listen<{ id: number }>('ai-chat:closed', (p) => this.#reattach(p?.id));
    listen<WindowMessage>('ai-chat:from-window', (p) => this.#fromWindow(p));
  }

  #fromWindow(p: WindowMessage | null): void {
    const s = p ? this.byId(p.id) : undefined;
    if (!p || !s) return;
    if (p.kind === 'ready') {
      this.#flush();
      this.#toWindow({ id: s.id, sync: this.byId(s.id)! });
    } else if (p.kind === 'ask' && typeof p.question === 'string' && p.question.trim() !== '') {
      this.send(s, p.question);
    }
  }

  #reattach(id: number | undefined): void {
    const s = id === undefined ? undefined : this.byId(id);
    if (!s || !s.detached) return;
    this.#flush();
    this.#set(s.id, { detached: false, open: true });
    if (s.kind === 'ask') {
      this.#moveLast(this.byId(s.id)!);
      this.#trimAsks();
      return;
    }
    for (const other of this.#list().filter((x) => x.kind === s.kind && x.id !== s.id && !x.detached)) this.drop(other);
    if (s.kind === 'recap') this.#host.showRecap(s.folderId);
    else this.#host.showPalette();
  }
}
