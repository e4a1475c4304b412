// The script that the native shell injects, run against a stand-in for WebKit's message handler.
import { describe, expect, it } from 'vitest';
import kScript from '../../../public/tavrin-bridge.js?raw';

type Post = (message: unknown) => Promise<unknown>;

// Runs the script in a fresh global object shaped like a web view's window.
function load(post: Post | null, existing?: unknown) {
  const win: Record<string, unknown> = {};
  if (post) win.webkit = { messageHandlers: { tavrin: { postMessage: post } } };
  if (existing) win.__tavrin = existing;
  new Function('window', kScript)(win);
  return win as { __tavrin?: { invoke(cmd: string, args?: unknown): Promise<unknown> } };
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
    ['ErrorPayload', async () => ({ err: { code: 'settings', message: 'unknown setting: x' } }), 'rejects', { code: 'settings', message: 'unknown setting: x' }],
    ['shell error text', async () => ({ err: 'command nope not found' }), 'rejects', 'command nope not found'],
    ['return_error_message', () => Promise.reject(new Error('argument folderId missing')), 'rejects', 'argument folderId missing'],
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

  it('defines nothing without the message handler, and keeps an existing bridge', () => {
    expect(load(null).__tavrin).toBeUndefined();
    const existing = { invoke: () => Promise.resolve(0) };
    expect(load(async () => ({ ok: 1 }), existing).__tavrin).toBe(existing);
  });
});
