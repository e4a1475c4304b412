import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { AiSessions, applySessionEvent, kMaxAskSessions, type AiSession, type SessionEvent } from './ai';
import { FakeShell, nextFrame, settle } from '../../test/fake-shell';
import { kMaxAnswerChars } from '../ipc/stream';
import type { Citation } from '../ipc/types';
import type { MessageRef } from './message-ref';
import { releaseTypeAhead } from '../typeAhead';

const cit = (index: number, messageId: number, threadId: number | null = 1): Citation => ({
  index,
  messageId,
  threadId,
  folderId: 3,
  subject: `s${index}`,
  from: 'f',
  uidValidity: 1,
  uid: messageId,
  gone: false,
});

const ref = (id: number, fields: Partial<MessageRef> = {}): MessageRef => ({
  id,
  folderId: 3,
  uidValidity: 1,
  uid: id,
  ...fields,
});

function makeHost() {
  return {
    t: (k: string) => `<${k}>`,
    markThreadRead: vi.fn(),
    showRecap: vi.fn(),
    showPalette: vi.fn(),
  };
}

describe('AiSessions', () => {
  let shell: FakeShell;
  let host: ReturnType<typeof makeHost>;
  let ai: AiSessions;
  let lastIndex: Map<number, number>;

  beforeEach(() => {
    shell = new FakeShell().install();
    host = makeHost();
    ai = new AiSessions(host);
    lastIndex = new Map();
  });
  afterEach(() => {
    releaseTypeAhead();
    vi.useRealTimers();
    shell.uninstall();
  });

  /** Sends messages on the channel of the last call of `cmd`, numbering them on. */
  function stream(cmd: string, ...messages: unknown[]) {
    const ch = shell.channelOf(cmd);
    let i = lastIndex.get(ch) ?? 0;
    for (const message of messages) shell.push({ channel: ch, index: i++, message });
    lastIndex.set(ch, i);
  }
  const session = (id: number) => ai.byId(id)!;

  it("an ask session's title and flag follow its message; other sessions are left alone", () => {
    const s = ai.openAsk(ref(7), 'Invoice', false);
    const other = ai.openAsk(ref(8), 'Lunch', false);
    ai.followAsk(ref(7), 'Facture', true);
    ai.followAsk(ref(9), 'No session', true);
    expect(session(s.id)).toMatchObject({ title: 'Facture', flagged: true });
    expect(session(other.id)).toMatchObject({ title: 'Lunch', flagged: false });
    expect(ai.askFor(ref(9))).toBeUndefined();
  });

  it('the ask session of a message is not that of the message that took its row id', () => {
    const s = ai.openAsk(ref(7), 'Rent for March', false);
    // Message 7 is deleted and new mail of another account takes its row id.
    const newcomer = ref(7, { folderId: 30, uidValidity: 9, uid: 1 });
    expect(ai.askFor(newcomer)).toBeUndefined();
    ai.followAsk(newcomer, 'Payslip', true);
    expect(session(s.id)).toMatchObject({ title: 'Rent for March', flagged: false });
    const own = ai.openAsk(newcomer, 'Payslip', false);
    expect(own.id).not.toBe(s.id);
    expect(own.turns).toEqual([]);

    // A follow-up in the old session names its own message, which the native side finds gone.
    ai.send(session(s.id), 'And now?');
    expect(shell.callsOf('ai_ask')[0].args.message).toEqual({ messageId: 7, folderId: 3, uidValidity: 1, uid: 7 });
  });

  it('an ask question streams steps and text, and the answer becomes a turn', async () => {
    const s = ai.openAsk(ref(7), 'Invoice', false);
    ai.send(s, '  What is due?  ');
    expect(shell.callsOf('ai_ask')[0].args).toMatchObject({
      message: { messageId: 7, folderId: 3, uidValidity: 1, uid: 7 },
      turns: [{ role: 'user', content: 'What is due?' }],
    });
    stream('ai_ask', { type: 'toolCall', id: 't', kind: 'fetch', arg: 'a.io' }, { type: 'delta', text: 'Fri' });
    await nextFrame();
    expect(session(s.id)).toMatchObject({
      status: 'streaming',
      answer: 'Fri',
      steps: [{ id: 't', done: false, count: null }],
    });
    stream(
      'ai_ask',
      { type: 'toolDone', id: 't', count: null },
      { type: 'delta', text: 'day' },
      { type: 'done', citations: [] },
    );
    expect(session(s.id)).toMatchObject({
      status: 'idle',
      answer: '',
      steps: [],
      turns: [
        { role: 'user', content: 'What is due?' },
        { role: 'assistant', content: 'Friday', citations: [] },
      ],
    });
  });

  it.each([
    ['an empty answer', { type: 'done', citations: [] }, '<ai.no_answer>'],
    ['a missing key', { type: 'error', code: 'ai_key', message: 'no key' }, '<ai.needs_key>'],
    [
      'another error',
      { type: 'error', code: 'network', message: 'connection reset' },
      '<ai.connection_failed> (connection reset)',
    ],
  ])('%s fails the session and keeps the question for another try', (_, last, text) => {
    const s = ai.openAsk(ref(7), 'x', false);
    ai.send(s, 'Why?');
    stream('ai_ask', { type: 'delta', text: '  ' }, last);
    expect(session(s.id)).toMatchObject({ status: 'error', errorText: text, pending: 'Why?', turns: [], answer: '' });
    ai.send(session(s.id), 'Why?');
    expect(session(s.id)).toMatchObject({ status: 'streaming', pending: '', errorText: '' });
  });

  it('a fast answer changes the sessions once per frame; past the bound it stops with the too-long text', async () => {
    const s = ai.openAsk(ref(7), 'Invoice', false);
    ai.send(s, 'What is due?');
    let updates = 0;
    const unsubscribe = ai.sessions.subscribe(() => updates++);
    updates = 0;
    stream('ai_ask', ...Array.from({ length: 300 }, () => ({ type: 'delta', text: 'abc ' })));
    await nextFrame();
    expect(updates).toBe(1);
    expect(session(s.id).answer).toBe('abc '.repeat(300));
    const piece = 'y'.repeat(4096);
    stream('ai_ask', ...Array.from({ length: kMaxAnswerChars / piece.length }, () => ({ type: 'delta', text: piece })));
    unsubscribe();
    // What came up to the bound stays above the text; the question goes back to the ask box.
    expect(session(s.id)).toMatchObject({ status: 'error', errorText: '<ai.too_long>', pending: 'What is due?' });
    expect(session(s.id).answer).toBe('abc '.repeat(300) + 'y'.repeat(kMaxAnswerChars - 1200));
    expect(shell.callsOf('ai_cancel')).toHaveLength(1);
  });

  it('ignores blank questions and questions while streaming', () => {
    const s = ai.openAsk(ref(7), 'x', false);
    ai.send(s, '   ');
    ai.send(s, 'one');
    ai.send(session(s.id), 'two');
    expect(shell.callsOf('ai_ask')).toHaveLength(1);
  });

  it('closing a streaming session cancels its request and empties its answer and steps', async () => {
    const s = ai.openAsk(ref(7), 'x', false);
    ai.send(s, 'q');
    stream('ai_ask', { type: 'toolCall', id: 't', kind: 'fetch', arg: 'u' }, { type: 'delta', text: 'par' });
    const requestId = shell.callsOf('ai_ask')[0].args.requestId;
    ai.close(session(s.id));
    await settle();
    expect(shell.callsOf('ai_cancel').map((c) => c.args.requestId)).toEqual([requestId]);
    expect(session(s.id)).toMatchObject({ status: 'idle', answer: '', steps: [], open: false, expanded: false });
    // Late messages of the cancelled request change nothing.
    stream('ai_ask', { type: 'delta', text: 'late' });
    expect(session(s.id).answer).toBe('');
  });

  it('keeps at most ten ask sessions, never removing a streaming one', () => {
    const first = ai.openAsk(ref(1), 'm1', false);
    ai.send(first, 'still running');
    for (let m = 2; m <= kMaxAskSessions; m++) ai.openAsk(ref(m), `m${m}`, false);
    ai.openAsk(ref(11), 'm11', false);
    const asks = get(ai.sessions).map((s) => s.message?.id);
    expect(asks).toEqual([1, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    // Reopening an existing one reuses it and moves it last.
    const again = ai.openAsk(ref(3), 'other title', true);
    expect(again).toMatchObject({ title: 'm3', open: true });
    expect(
      get(ai.sessions)
        .map((s) => s.message?.id)
        .slice(-1),
    ).toEqual([3]);
  });

  it('a chat sends the turns, one citation per index (the later one) and its context message', () => {
    const s = ai.startPaletteChat('first', ref(42));
    stream('ai_chat', { type: 'delta', text: 'A' }, { type: 'done', citations: [cit(1, 10), cit(2, 20)] });
    ai.send(session(s.id), 'second');
    stream('ai_chat', { type: 'delta', text: 'B' }, { type: 'done', citations: [cit(2, 30)] });
    ai.send(session(s.id), 'third');
    const args = shell.callsOf('ai_chat')[2].args;
    expect(args.contextMessage).toEqual({ messageId: 42, folderId: 3, uidValidity: 1, uid: 42 });
    expect((args.turns as unknown[]).length).toBe(5);
    expect((args.priorCitations as Citation[]).map((c) => [c.index, c.messageId])).toEqual([
      [1, 10],
      [2, 30],
    ]);
    expect(session(s.id).title).toBe('first');
  });

  it('a recap becomes seed and answer, and marks the cited messages read (none gone meanwhile)', () => {
    const s = ai.startRecap(3);
    expect(shell.callsOf('ai_recap')[0].args.folderId).toBe(3);
    expect(session(s.id)).toMatchObject({ status: 'streaming', title: '<ai.recap_title>' });
    stream('ai_recap', { type: 'progress', current: 2, total: 9 }, { type: 'progress', current: 3, total: 4 });
    expect(session(s.id)).toMatchObject({ progress: { current: 3, total: 4 }, scannedTotal: 9 });
    stream(
      'ai_recap',
      { type: 'delta', text: 'News' },
      {
        type: 'done',
        citations: [
          cit(1, 10, 1),
          cit(2, 11, 1),
          cit(3, 12, 2),
          { ...cit(4, 13, null), subject: '', from: '', gone: true },
        ],
      },
    );
    expect(session(s.id)).toMatchObject({
      status: 'idle',
      progress: null,
      markedCount: 3,
      turns: [
        { role: 'user', content: 'Catch me up on my inbox.' },
        { role: 'assistant', content: 'News' },
      ],
    });
    expect(host.markThreadRead.mock.calls).toEqual([[1], [2]]);
    expect(shell.callsOf('mark_read').map((c) => c.args)).toEqual([{ messageIds: [10, 11, 12], read: true }]);
  });

  it('a recap without citations marks nothing, and a new recap replaces the attached one', () => {
    const a = ai.startRecap(3);
    stream('ai_recap', { type: 'delta', text: 'x' }, { type: 'done', citations: [] });
    expect(session(a.id).markedCount).toBe(0);
    expect(shell.callsOf('mark_read')).toHaveLength(0);
    const b = ai.startRecap(4);
    expect(get(ai.sessions).map((s) => s.id)).toEqual([b.id]);
    expect(ai.recapFor(4)?.id).toBe(b.id);
    expect(ai.recapFor(3)).toBeUndefined();
  });

  describe('a detached session', () => {
    const toWindow = () =>
      shell
        .callsOf('shell:emit')
        .filter((c) => c.args.event === 'ai-chat:to-window')
        .map((c) => c.args.payload as { id: number; ev?: SessionEvent; sync?: AiSession });

    it('gets its deltas batched and every other event after the text before it', async () => {
      vi.useFakeTimers();
      const s = ai.openAsk(ref(7), 'x', false);
      await ai.detach(s);
      expect(shell.callsOf('open_ai_window')[0].args).toEqual({ sessionId: s.id, title: 'x' });
      expect(session(s.id)).toMatchObject({ detached: true, open: false });
      ai.send(session(s.id), 'q');
      const words: string[] = [];
      for (let i = 0; i < 200; i++) words.push(`w${i} `);
      stream('ai_ask', ...words.slice(0, 120).map((text) => ({ type: 'delta', text })));
      // The page's frame, then the window's 50 ms.
      vi.advanceTimersByTime(100);
      stream('ai_ask', ...words.slice(120).map((text) => ({ type: 'delta', text })));
      stream('ai_ask', { type: 'toolCall', id: 't', kind: 'fetch', arg: 'u' });
      const sent = toWindow().map((p) => p.ev!);
      expect(sent.map((e) => e.type)).toEqual(['user', 'delta', 'delta', 'toolCall']);
      expect(
        sent
          .filter((e) => e.type === 'delta')
          .map((e) => (e as { text: string }).text)
          .join(''),
      ).toBe(words.join(''));
    });

    it('answers "ready" with a full copy and runs questions asked in its window', async () => {
      const s = ai.startPaletteChat('hello', null);
      stream('ai_chat', { type: 'delta', text: 'Hi' }, { type: 'done', citations: [] });
      await ai.detach(session(s.id));
      shell.push({ event: 'ai-chat:from-window', payload: { id: s.id, kind: 'ready' } });
      expect(toWindow().at(-1)!.sync).toMatchObject({ id: s.id, turns: [{ content: 'hello' }, { content: 'Hi' }] });
      shell.push({ event: 'ai-chat:from-window', payload: { id: s.id, kind: 'ask', question: 'more' } });
      shell.push({ event: 'ai-chat:from-window', payload: { id: 999, kind: 'ask', question: 'nobody' } });
      expect(shell.callsOf('ai_chat')).toHaveLength(2);
      expect(toWindow().at(-1)!.ev).toEqual({ type: 'user', content: 'more' });
    });

    it('takes what is typed while its window opens to that window, as no shortcut of the main one', async () => {
      const s = ai.startPaletteChat('hello', null);
      stream('ai_chat', { type: 'delta', text: 'Hi' }, { type: 'done', citations: [] });
      const shortcuts: string[] = [];
      const shortcut = (e: KeyboardEvent) => shortcuts.push(e.key);
      window.addEventListener('keydown', shortcut);
      const key = (key: string, code = '') =>
        window.dispatchEvent(new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true }));
      const detaching = ai.detach(session(s.id));
      [...'and'].forEach((k) => key(k));
      await detaching;
      key(' ');
      key('e');
      // The main window lost the keyboard: behind the last key typed before, the shell's mark.
      key('Unidentified', 'Unidentified');
      window.removeEventListener('keydown', shortcut);
      expect(shell.callsOf('shell:emit_to').map((c) => c.args)).toEqual([
        { target: `ai-chat-${s.id}`, event: 'window:type-ahead', payload: { text: 'and e' } },
      ]);
      expect(shortcuts).toEqual([]);
    });

    it('stays in the main window when its window cannot open', async () => {
      shell.answer('open_ai_window', { err: { code: 'internal', message: 'no window' } });
      const s = ai.openAsk(ref(7), 'x', false);
      ai.toggleExpand(s);
      await ai.detach(session(s.id));
      expect(session(s.id)).toMatchObject({ detached: false, open: true, expanded: true });
    });

    it.each([
      ['recap', 'showRecap'],
      ['chat', 'showPalette'],
    ] as const)('a %s comes back when its window closes, replacing the attached one', async (kind, hook) => {
      const start = () => (kind === 'recap' ? ai.startRecap(3) : ai.startPaletteChat('q', null));
      const away = start();
      await ai.detach(away);
      const here = start();
      shell.push({ event: 'ai-chat:closed', payload: { id: away.id } });
      expect(get(ai.sessions).map((s) => s.id)).toEqual([away.id]);
      expect(session(away.id)).toMatchObject({ detached: false, open: true });
      expect(host[hook]).toHaveBeenCalledTimes(1);
      expect(here.id).not.toBe(away.id);
      // A second close of the same window, or of an unknown one, changes nothing.
      shell.push({ event: 'ai-chat:closed', payload: { id: away.id } });
      shell.push({ event: 'ai-chat:closed', payload: { id: 999 } });
      expect(host[hook]).toHaveBeenCalledTimes(1);
    });
  });
});

describe('applySessionEvent', () => {
  it('a failure after an answer keeps the turns and the pending text', () => {
    const s = new AiSessions(makeHost()).openAsk(ref(1), 't', false);
    const answered = applySessionEvent(
      { ...s, pending: 'old', turns: [{ role: 'assistant', content: 'a', citations: [] }] },
      {
        type: 'fail',
        why: 'x',
      },
    );
    expect(answered).toMatchObject({ turns: [{ content: 'a' }], pending: 'old', status: 'error' });
  });

  it('a failure while the answer streams keeps what was shown; the next question clears it', () => {
    const s = new AiSessions(makeHost()).openAsk(ref(1), 't', false);
    let now = applySessionEvent(s, { type: 'user', content: 'Why?' });
    now = applySessionEvent(now, { type: 'toolCall', id: 's1', kind: 'search', arg: 'x' });
    now = applySessionEvent(now, { type: 'delta', text: 'Because the invoice' });
    now = applySessionEvent(now, { type: 'fail', why: 'the AI service sent an answer larger than 16 MiB' });
    expect(now).toMatchObject({
      status: 'error',
      answer: 'Because the invoice',
      steps: [],
      errorText: 'the AI service sent an answer larger than 16 MiB',
      pending: 'Why?',
    });
    expect(applySessionEvent(now, { type: 'user', content: 'Again?' })).toMatchObject({ answer: '', errorText: '' });
  });
});
