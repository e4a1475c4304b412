import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  cancelLiveRequests,
  kMaxAnswerChars,
  kTooLongMessage,
  liveRequests,
  streamCommand,
  type StreamHandlers,
} from './stream';
import { openChannelCount } from './bridge';
import { FakeShell, nextFrame, settle } from '../../test/fake-shell';

function recorder() {
  const log: unknown[][] = [];
  const handlers: Required<StreamHandlers> = {
    delta: (text) => log.push(['delta', text]),
    reasoning: () => log.push(['reasoning']),
    done: (citations) => log.push(['done', citations]),
    error: (code, message) => log.push(['error', code, message]),
    progress: (current, total) => log.push(['progress', current, total]),
    toolCall: (id, kind, arg) => log.push(['toolCall', id, kind, arg]),
    toolDone: (id, count) => log.push(['toolDone', id, count]),
  };
  return { log, handlers };
}

describe('streamCommand', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
    liveRequests.clear();
  });
  afterEach(() => shell.uninstall());

  it('adds requestId and channel to the arguments and tracks the request', async () => {
    const { handlers } = recorder();
    streamCommand('ai_ask', { messageId: 5, turns: [] }, handlers);
    await settle();
    const [call] = shell.callsOf('ai_ask');
    expect(Object.keys(call.args)).toEqual(['messageId', 'turns', 'requestId', 'channel']);
    expect(call.args.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect([...liveRequests]).toEqual([call.args.requestId]);
  });

  it('delivers every message kind to its handler in number order, then cleans up', async () => {
    const { log, handlers } = recorder();
    const channelsBefore = openChannelCount();
    streamCommand('ai_chat', { turns: [] }, handlers);
    await settle();
    const id = shell.channelOf('ai_chat');
    const cit = [
      {
        index: 1,
        messageId: 5,
        threadId: 2,
        folderId: 1,
        subject: 's',
        from: 'f',
        uidValidity: 3,
        uid: 9,
        gone: false,
      },
    ];
    const messages = [
      { type: 'progress', current: 1, total: 6 },
      { type: 'toolCall', id: 't1', kind: 'search', arg: 'invoice' },
      { type: 'toolDone', id: 't1', count: 3 },
      { type: 'reasoning' },
      { type: 'delta', text: 'Hel' },
      { type: 'future-kind', x: 1 },
      { type: 'delta', text: 'lo' },
      { type: 'done', citations: cit },
    ];
    for (const i of [3, 1, 7, 0, 2, 6, 5, 4]) shell.push({ channel: id, index: i, message: messages[i] });
    shell.push({ channel: id, index: 8, end: true });
    expect(log).toEqual([
      ['progress', 1, 6],
      ['toolCall', 't1', 'search', 'invoice'],
      ['toolDone', 't1', 3],
      ['reasoning'],
      ['delta', 'Hel'],
      ['delta', 'lo'],
      ['done', cit],
    ]);
    expect(liveRequests.size).toBe(0);
    expect(openChannelCount()).toBe(channelsBefore);
  });

  it('leaves out optional handlers that are not given', async () => {
    const log: unknown[] = [];
    streamCommand(
      'ai_recap',
      { folderId: 1 },
      {
        delta: (t) => log.push(t),
        reasoning: () => {},
        done: () => log.push('done'),
        error: () => {},
      },
    );
    await settle();
    const id = shell.channelOf('ai_recap');
    shell.push({ channel: id, index: 0, message: { type: 'progress', current: 1, total: 2 } });
    shell.push({ channel: id, index: 1, message: { type: 'delta', text: 'x' } });
    shell.push({ channel: id, index: 2, message: { type: 'done', citations: [] } });
    expect(log).toEqual(['x', 'done']);
  });

  it('an error message ends the request', async () => {
    const { log, handlers } = recorder();
    streamCommand('ai_translate', { messageId: 2 }, handlers);
    await settle();
    shell.push({
      channel: shell.channelOf('ai_translate'),
      index: 0,
      message: { type: 'error', code: 'ai_key', message: 'no key' },
    });
    expect(log).toEqual([['error', 'ai_key', 'no key']]);
    expect(liveRequests.size).toBe(0);
  });

  const kRejections: Array<[string, unknown, string]> = [
    ['ErrorPayload', { code: 'ai_key', message: 'No API key set' }, 'No API key set'],
    ['plain text', 'command ai_compose: missing key turns', 'command ai_compose: missing key turns'],
  ];
  it.each(kRejections)('a call rejected with %s reaches error with code "ai"', async (_n, rejection, text) => {
    shell.answer('ai_compose', { err: rejection });
    const { log, handlers } = recorder();
    const channelsBefore = openChannelCount();
    streamCommand('ai_compose', { turns: [], replyToMessageId: null }, handlers);
    await settle();
    expect(log).toEqual([['error', 'ai', text]]);
    expect(liveRequests.size).toBe(0);
    expect(openChannelCount()).toBe(channelsBefore);
  });

  it('cancel stops every handler, sends ai_cancel once and releases the channel', async () => {
    shell.answer('ai_ask', 'pending');
    const { log, handlers } = recorder();
    const channelsBefore = openChannelCount();
    const cancel = streamCommand('ai_ask', { messageId: 1, turns: [] }, handlers);
    await settle();
    const id = shell.channelOf('ai_ask');
    const requestId = shell.callsOf('ai_ask')[0].args.requestId;
    shell.push({ channel: id, index: 0, message: { type: 'delta', text: 'a' } });
    await nextFrame();
    // Text not yet handed on when the request is cancelled goes nowhere either.
    shell.push({ channel: id, index: 1, message: { type: 'delta', text: 'b' } });
    cancel();
    cancel();
    shell.push({ channel: id, index: 2, message: { type: 'delta', text: 'c' } });
    shell.push({ channel: id, index: 3, message: { type: 'done', citations: [] } });
    await nextFrame();
    expect(log).toEqual([['delta', 'a']]);
    expect(shell.callsOf('ai_cancel')).toEqual([{ cmd: 'ai_cancel', args: { requestId } }]);
    expect(liveRequests.size).toBe(0);
    expect(openChannelCount()).toBe(channelsBefore);
  });

  it('a rejection after cancel reaches no handler', async () => {
    let reject!: (e: unknown) => void;
    window.__tavrin = {
      invoke: (cmd) => (cmd === 'ai_recap' ? new Promise((_, r) => (reject = r)) : Promise.resolve(null)),
    };
    const { log, handlers } = recorder();
    const cancel = streamCommand('ai_recap', { folderId: 1 }, handlers);
    cancel();
    reject({ code: 'internal', message: 'task join error: cancelled' });
    await settle();
    expect(log).toEqual([]);
  });

  it('a failing ai_cancel is ignored', async () => {
    shell.answer('ai_cancel', { err: 'command ai_cancel not found' });
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    const cancel = streamCommand('ai_analyze_style', {}, recorder().handlers);
    cancel();
    await settle();
    process.off('unhandledRejection', unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });

  it('page unload cancels every live request', async () => {
    shell.answer('ai_chat', 'pending');
    streamCommand('ai_chat', { turns: [] }, recorder().handlers);
    streamCommand('ai_chat', { turns: [] }, recorder().handlers);
    const finished = streamCommand('ai_ask', { messageId: 1, turns: [] }, recorder().handlers);
    await settle();
    shell.push({ channel: shell.channelOf('ai_ask'), index: 0, message: { type: 'done', citations: [] } });
    void finished;
    const ids = shell.callsOf('ai_chat').map((c) => c.args.requestId);
    cancelLiveRequests();
    await settle();
    expect(
      shell
        .callsOf('ai_cancel')
        .map((c) => c.args.requestId)
        .sort(),
    ).toEqual([...ids].sort());
    expect(liveRequests.size).toBe(0);
  });

  describe('the text of a fast stream', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    async function started(cmd: 'ai_ask' | 'ai_compose') {
      const rec = recorder();
      streamCommand(cmd, {}, rec.handlers);
      await vi.advanceTimersByTimeAsync(0);
      let index = 0;
      const push = (...messages: unknown[]) => {
        for (const message of messages) shell.push({ channel: shell.channelOf(cmd), index: index++, message });
      };
      return { log: rec.log, push };
    }
    const deltas = (texts: string[]) => texts.map((text) => ({ type: 'delta', text }));

    it('reaches its handler once per animation frame, joined, and before any other message', async () => {
      const { log, push } = await started('ai_ask');
      const words = Array.from({ length: 500 }, (_, i) => `w${i} `);
      push(...deltas(words));
      expect(log).toEqual([]);
      await vi.advanceTimersToNextFrame();
      expect(log).toEqual([['delta', words.join('')]]);
      push(...deltas(['a', 'b']), { type: 'toolCall', id: 't', kind: 'fetch', arg: 'u' }, ...deltas(['c']));
      push({ type: 'done', citations: [] });
      expect(log.slice(1)).toEqual([
        ['delta', 'ab'],
        ['toolCall', 't', 'fetch', 'u'],
        ['delta', 'c'],
        ['done', []],
      ]);
      await vi.advanceTimersByTimeAsync(1000);
      expect(log).toHaveLength(5);
    });

    it('at a delta per frame, reaches its handler at most ten times a second, nothing lost', async () => {
      const { log, push } = await started('ai_ask');
      let sent = '';
      for (let frame = 0; frame < 60; frame++) {
        const text = String.fromCharCode(97 + (frame % 26));
        sent += text;
        push(...deltas([text]));
        await vi.advanceTimersToNextFrame();
      }
      await vi.advanceTimersByTimeAsync(200);
      expect(log.length).toBeGreaterThan(1);
      expect(log.length).toBeLessThanOrEqual(11);
      expect(log.map(([, text]) => text).join('')).toBe(sent);
    });

    it('reaches its handler while no frames come (a hidden window), within a tenth of a second', async () => {
      const frames = vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 1);
      const { log, push } = await started('ai_ask');
      push(...deltas(['x', 'y']));
      await vi.advanceTimersByTimeAsync(99);
      expect(log).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(log).toEqual([['delta', 'xy']]);
      frames.mockRestore();
    });

    it('stops at the bound: the text up to it, then ai_too_long, the request cancelled', async () => {
      const cases: Array<[string, string, number]> = [
        ['cut inside a piece', 'x', kMaxAnswerChars],
        // After one letter the cut would fall between the halves of an emoji: it is left out whole.
        ['cut inside a character', '😀', kMaxAnswerChars - 1],
      ];
      for (const [name, unit, kept] of cases) {
        const { log, push } = await started('ai_compose');
        const piece = unit.repeat(500);
        push(...deltas(['a', ...Array.from({ length: Math.ceil(kMaxAnswerChars / piece.length) + 5 }, () => piece)]));
        push({ type: 'done', citations: [] });
        await vi.advanceTimersByTimeAsync(1000);
        const text = log
          .filter((e) => e[0] === 'delta')
          .map((e) => e[1])
          .join('');
        expect(text.length, name).toBe(kept);
        expect(text, name).toBe(('a' + piece.repeat(Math.ceil(kept / piece.length))).slice(0, kept));
        expect(log.at(-1), name).toEqual(['error', 'ai_too_long', kTooLongMessage]);
        expect(shell.callsOf('ai_cancel').at(-1)?.args.requestId, name).toBe(
          shell.callsOf('ai_compose').at(-1)?.args.requestId,
        );
      }
    });
  });
});
