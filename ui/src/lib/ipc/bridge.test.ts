import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, emit, emitTo, eventsReady, inShell, invoke, kNoShell, listen, openChannelCount } from './bridge';
import { FakeShell } from '../../test/fake-shell';
import { UiStore } from '../stores/ui-state.svelte';

describe('channel ordering', () => {
  // Each case: the order in which numbered messages (or the end marker "E<n>") reach the page.
  const kCases: Array<[string, Array<number | string>, number[]]> = [
    ['in order', [0, 1, 2, 'E3'], [0, 1, 2]],
    ['reversed', [2, 1, 0, 'E3'], [0, 1, 2]],
    ['end marker first', ['E3', 1, 2, 0], [0, 1, 2]],
    ['gap filled last', [0, 2, 3, 1, 'E4'], [0, 1, 2, 3]],
    ['duplicates ignored', [0, 0, 1, 1, 'E2'], [0, 1]],
    ['no messages', ['E0'], []],
  ];

  it.each(kCases)('%s', (_name, arrivals, expected) => {
    const got: number[] = [];
    const before = openChannelCount();
    const ch = new Channel<number>((m) => got.push(m));
    for (const a of arrivals) {
      if (typeof a === 'number') window.__tavrinReceive!({ channel: ch.id, index: a, message: a });
      else window.__tavrinReceive!({ channel: ch.id, index: Number(a.slice(1)), end: true });
    }
    expect(got).toEqual(expected);
    expect(ch.open).toBe(false);
    expect(openChannelCount()).toBe(before);
  });

  it('a message marked as the end releases the channel once delivered', () => {
    const got: string[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    window.__tavrinReceive!({ channel: ch.id, index: 1, message: 'last', end: true });
    expect(ch.open).toBe(true);
    window.__tavrinReceive!({ channel: ch.id, index: 0, message: 'first' });
    expect(got).toEqual(['first', 'last']);
    expect(ch.open).toBe(false);
  });

  it('stays open while messages before the end are missing', () => {
    const got: number[] = [];
    const ch = new Channel<number>((m) => got.push(m));
    window.__tavrinReceive!({ channel: ch.id, index: 1, message: 1 });
    window.__tavrinReceive!({ channel: ch.id, index: 2, end: true });
    expect(got).toEqual([]);
    expect(ch.open).toBe(true);
    ch.close();
  });

  it('ignores messages after close and for unknown channels', () => {
    const got: number[] = [];
    const ch = new Channel<number>((m) => got.push(m));
    ch.close();
    window.__tavrinReceive!({ channel: ch.id, index: 0, message: 0 });
    window.__tavrinReceive!({ channel: ch.id + 1000, index: 0, message: 0 });
    expect(got).toEqual([]);
  });

  it('keeps delivering after a handler throws', () => {
    vi.useFakeTimers();
    const got: number[] = [];
    const ch = new Channel<number>((m) => {
      got.push(m);
      if (m === 0) throw new Error('handler failed');
    });
    window.__tavrinReceive!({ channel: ch.id, index: 1, message: 1 });
    window.__tavrinReceive!({ channel: ch.id, index: 0, message: 0 });
    window.__tavrinReceive!({ channel: ch.id, index: 2, end: true });
    expect(got).toEqual([0, 1]);
    expect(ch.open).toBe(false);
    expect(() => vi.runAllTimers()).toThrow('handler failed');
    vi.useRealTimers();
  });

  it('travels as a reference in arguments', async () => {
    const shell = new FakeShell().install();
    const ch = new Channel();
    await invoke('ai_recap', { folderId: 1, channel: ch });
    expect(shell.calls[0].args).toEqual({ folderId: 1, channel: { __channel: ch.id } });
    ch.close();
    shell.uninstall();
  });
});

describe('events', () => {
  it('reaches every listener of its name with the payload, and stops after unlisten', () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = listen('mail:updated', (p) => a.push(p));
    const offB = listen('mail:updated', (p, name) => b.push([name, p]));
    const offOther = listen('sync:status', () => a.push('wrong'));
    window.__tavrinReceive!({ event: 'mail:updated', payload: { folderId: 4 } });
    offA();
    window.__tavrinReceive!({ event: 'mail:updated' });
    expect(a).toEqual([{ folderId: 4 }]);
    expect(b).toEqual([
      ['mail:updated', { folderId: 4 }],
      ['mail:updated', null],
    ]);
    offB();
    offOther();
  });

  it('emit and emitTo go through the shell', async () => {
    const shell = new FakeShell().install();
    await emit('ai-chat:from-window', { id: 3, kind: 'ready' });
    await emitTo('ai-chat-3', 'ai-chat:to-window', { id: 3, sync: {} });
    expect(shell.calls).toEqual([
      { cmd: 'shell:emit', args: { event: 'ai-chat:from-window', payload: { id: 3, kind: 'ready' } } },
      { cmd: 'shell:emit_to', args: { target: 'ai-chat-3', event: 'ai-chat:to-window', payload: { id: 3, sync: {} } } },
    ]);
    shell.uninstall();
  });
});

describe('answers handed over with the document', () => {
  let shell: FakeShell;
  const kRows = [{ id: 7, subject: 'Hello' }];
  beforeEach(() => {
    shell = new FakeShell().install();
    shell.answer('list_threads', { ok: [{ id: 8, subject: 'asked' }] });
    window.__tavrinBootAnswers = [
      { cmd: 'get_settings', args: {}, value: { theme: 'dark' } },
      { cmd: 'list_threads', args: { folderId: 3, offset: 0, limit: 100 }, value: kRows },
    ];
  });
  afterEach(() => {
    shell.uninstall();
    delete window.__tavrinBootAnswers;
    // Whatever a test left handed goes with the next call that has none.
    void eventsReady().catch(() => {});
  });

  it('answer the same calls without asking the native side, each with an object of its own', async () => {
    const first = await invoke<{ theme: string }>('get_settings');
    const second = await invoke<{ theme: string }>('get_settings');
    expect(first).toEqual({ theme: 'dark' });
    expect(second).toEqual(first);
    expect(second).not.toBe(first);
    first.theme = 'changed';
    expect(await invoke('list_threads', { limit: 100, folderId: 3, offset: 0 })).toEqual(kRows);
    expect(await invoke('get_settings')).toEqual({ theme: 'dark' });
    expect(shell.calls).toEqual([]);
  });

  it('end once the page listens to events, and leave other calls to the native side', async () => {
    expect(await invoke('set_setting', { key: 'theme', value: 'light' })).toBeNull();
    expect(await invoke('list_threads', { folderId: 3, offset: 100, limit: 100 })).toEqual([
      { id: 8, subject: 'asked' },
    ]);
    expect(await invoke('list_threads', { folderId: 3, offset: 0, limit: 100 })).toEqual(kRows);
    await eventsReady();
    expect(await invoke('list_threads', { folderId: 3, offset: 0, limit: 100 })).toEqual([{ id: 8, subject: 'asked' }]);
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      'set_setting',
      'list_threads',
      'shell:events_ready',
      'list_threads',
    ]);
  });

  it('are read once and ignored when they are not a list of answers', async () => {
    expect(await invoke('get_settings')).toEqual({ theme: 'dark' });
    expect(window.__tavrinBootAnswers).toBeUndefined();
    window.__tavrinBootAnswers = { cmd: 'get_settings', args: {}, value: 1 };
    expect(await invoke('get_settings')).toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['get_settings']);
  });
});

describe('invoke', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell();
  });
  afterEach(() => shell.uninstall());

  it('rejects with a plain text when there is no shell', async () => {
    expect(inShell()).toBe(false);
    await expect(invoke('get_settings')).rejects.toBe(kNoShell);
  });

  it('sends an empty object for no arguments and leaves undefined keys out', async () => {
    shell.install();
    expect(inShell()).toBe(true);
    await invoke('get_settings');
    await invoke('sync_now', { accountId: undefined });
    expect(shell.calls.map((c) => c.args)).toEqual([{}, {}]);
  });

  describe('arguments as the native side reads them', () => {
    let received: unknown[];
    beforeEach(() => {
      received = [];
      window.__tavrin = {
        invoke: (_cmd, args) => {
          received.push(args);
          return Promise.resolve(null);
        },
      };
    });
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = cyclic;

    // Each case must arrive as the JSON text of its arguments would read.
    it.each([
      ['nested objects and lists', { a: { b: [1, 'x', true, null] }, list: [{ c: 2 }] }],
      ['undefined, function and symbol values left out', { keep: 1, gone: undefined, fn: () => 1, sym: Symbol('s') }],
      ['undefined and functions inside lists as null', { list: [1, undefined, () => 1, 2] }],
      ['numbers JSON cannot hold as null', { n: NaN, list: [1, Infinity, -Infinity] }],
      ['dates as their text', { when: new Date(Date.UTC(2026, 0, 2)) }],
      ['the same object twice, not a cycle', { a: cyclic.a, x: { shared: [1] }, y: { shared: [1] } }],
    ])('%s', async (_name, args) => {
      await invoke('cmd', args);
      expect(received).toEqual([JSON.parse(JSON.stringify(args))]);
    });

    it('a channel travels as its reference', async () => {
      const ch = new Channel();
      await invoke('cmd', { channel: ch, nested: { list: [ch] } });
      expect(received).toEqual([{ channel: { __channel: ch.id }, nested: { list: [{ __channel: ch.id }] } }]);
      ch.close();
    });

    it('the bytes of a file go as their number list, without writing JSON text', async () => {
      const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => i % 256);
      const stringify = vi.spyOn(JSON, 'stringify');
      const parse = vi.spyOn(JSON, 'parse');
      try {
        await invoke('add_draft_attachment', { draftId: 1, filename: 'a.bin', mimeType: 'x/y', data: bytes });
        expect([stringify.mock.calls.length, parse.mock.calls.length]).toEqual([0, 0]);
      } finally {
        stringify.mockRestore();
        parse.mockRestore();
      }
      const data = (received[0] as { data: number[] }).data;
      expect(Array.isArray(data)).toBe(true);
      expect(data).toEqual(Array.from(bytes));
    });

    // The web view posts the arguments with the structured clone algorithm, which refuses the
    // proxies that hold reactive state: what is handed on must be plain data.
    it('reactive state among the arguments arrives as plain data the web view can post', async () => {
      const store = new UiStore();
      store.openMove({ rowKeys: [40, 90], messageIds: [4, 9] });
      const picked = store.movePicker!;
      await invoke('move_messages', { messageIds: picked.messageIds, destFolderId: 3 });
      await invoke('cmd', { request: picked, nested: { lists: [picked.rowKeys] } });
      const posted = received.map((args) => structuredClone(args));
      expect(posted).toEqual([
        { messageIds: [4, 9], destFolderId: 3 },
        { request: { rowKeys: [40, 90], messageIds: [4, 9] }, nested: { lists: [[40, 90]] } },
      ]);
    });

    it.each([
      ['a BigInt', { n: 1n }],
      ['a cycle', { c: cyclic }],
    ])('rejects %s before anything is sent', async (_name, args) => {
      await expect(invoke('cmd', args)).rejects.toMatch(/^arguments of cmd cannot be sent: TypeError/);
      expect(received).toEqual([]);
    });
  });

  it('turns a bridge that throws into a rejection', async () => {
    window.__tavrin = {
      invoke: () => {
        throw new Error('handler gone');
      },
    };
    await expect(invoke('get_settings')).rejects.toBe('Error: handler gone');
  });
});
