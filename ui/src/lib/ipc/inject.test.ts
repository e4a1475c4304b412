// The script that the native shell injects, run in two stand-in script worlds of one window: the
// bridge's world with WebKit's message handler, and the page's world without it.
import { describe, expect, it } from 'vitest';
import kScript from '../../../public/tavrin-bridge.js?raw';

type Post = (message: unknown) => Promise<unknown>;
type World = Record<string, unknown>;
type Listener = (e: { source: unknown; data: unknown }) => void;

// One window as the scripts of both worlds see it: each world has its own global object, but
// messages posted to the window reach the listeners of both, each seeing its own window as the
// source. `fromFrame` posts as another window (a frame) would.
function window_(post: Post | null, existing?: unknown) {
  const listeners: Array<{ world: World; fn: Listener }> = [];
  const deliver = (source: (world: World) => unknown, data: unknown) =>
    setTimeout(() => {
      for (const l of listeners) l.fn({ source: source(l.world), data: structuredClone(data) });
    }, 0);
  const world = (): World => {
    const w: World = {};
    w.addEventListener = (type: string, fn: Listener) => {
      if (type === 'message') listeners.push({ world: w, fn });
    };
    w.postMessage = (data: unknown) => deliver((own) => own, data);
    return w;
  };
  const bridge = world();
  if (post) bridge.webkit = { messageHandlers: { tavrin: { postMessage: post } } };
  const page = world();
  if (existing) page.__tavrin = existing;
  new Function('window', kScript)(bridge);
  new Function('window', kScript)(page);
  const frame = {};
  return {
    bridge,
    page: page as { __tavrin?: { invoke(cmd: string, args?: unknown): Promise<unknown> } },
    fromFrame: (data: unknown) => deliver(() => frame, data),
  };
}

function load(post: Post | null, existing?: unknown) {
  return window_(post, existing).page;
}

describe('injected bridge script', () => {
  it('posts {cmd, args} and resolves with the ok value', async () => {
    const posted: unknown[] = [];
    const win = load(async (m) => {
      posted.push(m);
      return { ok: { locale: 'de' } };
    });
    await expect(win.__tavrin!.invoke('get_settings', {})).resolves.toEqual({ locale: 'de' });
    await expect(win.__tavrin!.invoke('get_settings')).resolves.toEqual({ locale: 'de' });
    expect(posted).toEqual([
      { cmd: 'get_settings', args: {} },
      { cmd: 'get_settings', args: {} },
    ]);
  });

  const kReplies: Array<[string, () => Promise<unknown>, 'resolves' | 'rejects', unknown]> = [
    ['null answer', async () => ({ ok: null }), 'resolves', null],
    ['false answer', async () => ({ ok: false }), 'resolves', false],
    ['reply without ok', async () => ({}), 'resolves', null],
    [
      'ErrorPayload',
      async () => ({ err: { code: 'settings', message: 'unknown setting: x' } }),
      'rejects',
      { code: 'settings', message: 'unknown setting: x' },
    ],
    ['shell error text', async () => ({ err: 'command nope not found' }), 'rejects', 'command nope not found'],
    [
      'return_error_message',
      () => Promise.reject(new Error('argument folderId missing')),
      'rejects',
      'argument folderId missing',
    ],
    ['rejected with a string', () => Promise.reject('gone'), 'rejects', 'gone'],
  ];
  it.each(kReplies)('%s', async (_name, reply, how, value) => {
    const win = load(reply);
    const p = win.__tavrin!.invoke('x', {});
    if (how === 'resolves') await expect(p).resolves.toEqual(value);
    else await expect(p).rejects.toEqual(value);
  });

  it('cannot be replaced by the page', () => {
    const win = load(async () => ({ ok: 1 }));
    const bridge = win.__tavrin;
    expect(() => {
      'use strict';
      (win as Record<string, unknown>).__tavrin = { invoke: () => Promise.resolve('forged') };
    }).toThrow(TypeError);
    expect(win.__tavrin).toBe(bridge);
    expect(Object.isFrozen(bridge)).toBe(true);
  });

  it('defines the bridge in the page world only, and keeps an existing one', () => {
    const w = window_(async () => ({ ok: 1 }));
    expect(w.page.__tavrin).toBeDefined();
    expect(w.bridge.__tavrin).toBeUndefined();
    const existing = { invoke: () => Promise.resolve(0) };
    expect(load(async () => ({ ok: 1 }), existing).__tavrin).toBe(existing);
  });

  it('relays nothing that another window posts, and answers no other window', async () => {
    const posted: unknown[] = [];
    const w = window_(async (m) => {
      posted.push(m);
      return { ok: 'done' };
    });
    w.fromFrame({ __tavrinBridge: 'call', id: 1, cmd: 'set_setting', args: { key: 'theme', value: 'dark' } });
    // A forged answer for the page's first call is not taken either.
    const call = w.page.__tavrin!.invoke('get_settings', {});
    w.fromFrame({ __tavrinBridge: 'answer', id: 1, reply: { ok: 'forged' } });
    await expect(call).resolves.toEqual('done');
    expect(posted).toEqual([{ cmd: 'get_settings', args: {} }]);
  });
});
