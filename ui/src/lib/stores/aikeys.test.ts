import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { aiKeys, slowHint } from './aikeys';
import { FakeShell } from '../../test/fake-shell';

describe('AiKeyStore', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
    aiKeys.reset();
  });
  afterEach(() => {
    vi.useRealTimers();
    shell.uninstall();
  });

  it.each([
    ['anthropic', { anthropic: true, openrouter: false, custom: false }, true],
    ['anthropic', { anthropic: false, openrouter: true, custom: true }, false],
    ['openrouter', { anthropic: true, openrouter: false, custom: false }, false],
    ['openrouter', { anthropic: false, openrouter: true, custom: false }, true],
    ['custom', { anthropic: true, openrouter: true, custom: false }, false],
    ['custom', { anthropic: false, openrouter: false, custom: true }, true],
  ])('provider %s with %o has a key: %s', async (provider, keys, present) => {
    shell.answer('ai_key_status', { ok: { provider, ...keys } });
    await aiKeys.refresh();
    expect(get(aiKeys)).toEqual({ provider, ...keys, keyPresent: present, checked: true });
  });

  it('a failed status check counts as no key', async () => {
    shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
    await aiKeys.refresh();
    shell.answer('ai_key_status', { err: { code: 'secrets_unavailable', message: 'locked' } });
    await aiKeys.refresh();
    expect(get(aiKeys)).toMatchObject({ keyPresent: false, checked: true });
  });

  it.each([
    ['custom', true],
    ['anthropic', false],
  ])('with provider %s the slow hint turns on after 5 s: %s', async (provider, slowAfter) => {
    shell.answer('ai_key_status', { ok: { provider, anthropic: true, openrouter: false, custom: true } });
    await aiKeys.refresh();
    vi.useFakeTimers();
    const hint = slowHint();
    hint.arm();
    vi.advanceTimersByTime(4999);
    expect(get(hint.slow)).toBe(false);
    vi.advanceTimersByTime(1);
    expect(get(hint.slow)).toBe(slowAfter);
    hint.arm();
    expect(get(hint.slow)).toBe(false);
    vi.advanceTimersByTime(3000);
    hint.clear();
    vi.advanceTimersByTime(5000);
    expect(get(hint.slow)).toBe(false);
  });
});
