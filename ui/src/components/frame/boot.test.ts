import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../../lib/ipc/types';
import { kBootCapMs, kMinSplashMs, startBoot, type BootSteps } from './boot';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('startBoot', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function steps(over: Partial<BootSteps> = {}) {
    const mail = deferred<void>();
    const settings = deferred<Settings>();
    const s = {
      inShell: true,
      bootMail: vi.fn(() => mail.promise),
      mailFailed: vi.fn(),
      loadSettings: vi.fn(() => settings.promise),
      applySettings: vi.fn(),
      booted: vi.fn(),
      ready: vi.fn(),
      ...over,
    };
    return { s, mail, settings };
  }

  it('a quick boot still shows the splash for the minimum time, with the window booted under it', async () => {
    const { s, mail, settings } = steps();
    startBoot(s);
    mail.resolve();
    await vi.advanceTimersByTimeAsync(10);
    expect(s.booted, 'settings still out').not.toHaveBeenCalled();
    settings.resolve({ locale: 'en' });
    await vi.advanceTimersByTimeAsync(10);
    expect(s.applySettings).toHaveBeenCalledWith({ locale: 'en' });
    expect(s.booted).toHaveBeenCalledTimes(1);
    // The settings are applied before the booted window is built with them.
    expect(vi.mocked(s.applySettings).mock.invocationCallOrder[0]).toBeLessThan(
      vi.mocked(s.booted).mock.invocationCallOrder[0],
    );
    await vi.advanceTimersByTimeAsync(kMinSplashMs - 21);
    expect(s.ready).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(s.ready).toHaveBeenCalledTimes(1);
    expect(s.booted).toHaveBeenCalledTimes(1);
  });

  it('the minimum counts from when the window first showed the splash', async () => {
    const cases = [
      { shownAgo: 300, left: kMinSplashMs - 300 },
      { shownAgo: kMinSplashMs + 50, left: 0 },
      { shownAgo: -5_000, left: kMinSplashMs }, // a clock set back: never longer than the minimum
    ];
    for (const { shownAgo, left } of cases) {
      const { s, mail, settings } = steps({ splashShownAt: Date.now() - shownAgo });
      const stop = startBoot(s);
      mail.resolve();
      settings.resolve({});
      if (left > 0) {
        await vi.advanceTimersByTimeAsync(left - 1);
        expect(s.ready, `shown ${shownAgo} ms ago`).not.toHaveBeenCalled();
      }
      await vi.advanceTimersByTimeAsync(1);
      expect(s.ready, `shown ${shownAgo} ms ago`).toHaveBeenCalledTimes(1);
      stop();
    }
  });

  it('a splash that has shown its minimum already goes in the same task as the boot ends', async () => {
    const { s, mail, settings } = steps({ splashShownAt: Date.now() - kMinSplashMs - 1 });
    startBoot(s);
    mail.resolve();
    settings.resolve({});
    // Microtasks only: no timer may run before the window is ready.
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(s.booted).toHaveBeenCalledTimes(1);
    expect(s.ready).toHaveBeenCalledTimes(1);
  });

  it('a slow boot is cut off at the cap and finishes later without a second ready', async () => {
    const { s, mail, settings } = steps();
    startBoot(s);
    await vi.advanceTimersByTimeAsync(kBootCapMs - 1);
    expect(s.booted).not.toHaveBeenCalled();
    expect(s.ready).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(s.booted).toHaveBeenCalledTimes(1);
    expect(s.ready).toHaveBeenCalledTimes(1);
    mail.resolve();
    settings.resolve({});
    await vi.advanceTimersByTimeAsync(10);
    expect(s.booted).toHaveBeenCalledTimes(1);
    expect(s.ready).toHaveBeenCalledTimes(1);
    expect(s.applySettings).toHaveBeenCalledWith({});
  });

  it('a failed mailbox boot is reported; failed settings are applied as none', async () => {
    const { s, mail, settings } = steps();
    startBoot(s);
    mail.reject({ code: 'db', message: 'database error: locked' });
    settings.reject('the native shell is not available');
    await vi.advanceTimersByTimeAsync(kMinSplashMs);
    expect(s.mailFailed).toHaveBeenCalledWith({ code: 'db', message: 'database error: locked' });
    expect(s.applySettings).toHaveBeenCalledWith(null);
    expect(s.ready).toHaveBeenCalledTimes(1);
  });

  it('outside the shell nothing loads and the splash goes after the minimum time', async () => {
    const { s } = steps({ inShell: false });
    startBoot(s);
    await vi.advanceTimersByTimeAsync(kMinSplashMs);
    expect(s.bootMail).not.toHaveBeenCalled();
    expect(s.loadSettings).not.toHaveBeenCalled();
    expect(s.ready).toHaveBeenCalledTimes(1);
  });

  it('leaving the page before ready stops everything', async () => {
    const { s, mail, settings } = steps();
    const cancel = startBoot(s);
    cancel();
    mail.reject(new Error('late'));
    settings.resolve({});
    await vi.advanceTimersByTimeAsync(kBootCapMs * 2);
    expect(s.booted).not.toHaveBeenCalled();
    expect(s.ready).not.toHaveBeenCalled();
    expect(s.mailFailed).not.toHaveBeenCalled();
    expect(s.applySettings).not.toHaveBeenCalled();
  });
});
