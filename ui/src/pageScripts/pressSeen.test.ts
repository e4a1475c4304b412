import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { run } from './pressSeen';

describe('the wait until the page has seen a press', () => {
  // The page's clock: it moves as the test says, also while no timer runs (a busy page).
  let now: number;
  let under: Element | null;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    under = document.body;
    // jsdom lays nothing out: the element under the press is the test's.
    document.elementFromPoint = () => under;
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.body.innerHTML = '';
  });

  /** Runs the script for a press at (10, 20), and tells what it answered so far. */
  function start(limit = 400, release = 0): () => boolean | 'waiting' {
    let answer: boolean | 'waiting' = 'waiting';
    void run({ limit, x: 10, y: 20, release }).then((yes) => (answer = yes));
    return () => answer;
  }
  /** The page is free for `ms`: its timers run on time. */
  async function free(ms: number): Promise<void> {
    for (let t = 0; t < ms; t += 10) {
      now += 10;
      await vi.advanceTimersByTimeAsync(10);
    }
  }
  const press = () => window.dispatchEvent(new Event('pointerdown'));

  it('answers at once for a press on a message frame, whose document runs no script', async () => {
    under = document.body.appendChild(document.createElement('iframe'));
    const answer = start();
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe(true);
  });

  it('answers once the press reaches the page, and listens no more', async () => {
    const removed = vi.spyOn(window, 'removeEventListener');
    const answer = start();
    await free(200);
    expect(answer()).toBe('waiting');
    press();
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe(true);
    expect(removed).toHaveBeenCalledWith('pointerdown', expect.any(Function), true);
    // No tick is left to count on.
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives up once the page has been free for the limit without seeing the press', async () => {
    const answer = start(400);
    await free(350);
    expect(answer()).toBe('waiting');
    await free(100);
    expect(answer()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('counts a stretch of a busy page as one tick of free time: the press comes right after it', async () => {
    const answer = start(400);
    for (let i = 0; i < 5; ++i) {
      // Two seconds at a time go by between two ticks: the page was busy.
      now += 2_000;
      await vi.advanceTimersByTimeAsync(50);
    }
    // Five ticks count 60 ms each at the most.
    expect(answer()).toBe('waiting');
    press();
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe(true);
  });

  // A key must not reach the page between a release and its click (the click opens the row that
  // the key acts on), so only the release itself ends the wait for one.
  it.each([
    { watch: 'a press', release: 0, ends: ['pointerdown'], not: ['pointermove', 'pointerup'] },
    { watch: 'a release', release: 1, ends: ['pointerup'], not: ['pointerdown', 'pointermove'] },
    { watch: 'a release taken by a drag', release: 1, ends: ['pointercancel'], not: ['pointerdown'] },
  ])('answers for $watch on its own event only, and listens no more', async ({ release, ends, not }) => {
    const answer = start(400, release);
    for (const type of not) window.dispatchEvent(new Event(type));
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe('waiting');
    const added = vi.spyOn(window, 'removeEventListener');
    for (const type of ends) window.dispatchEvent(new Event(type));
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe(true);
    expect(added).toHaveBeenCalledTimes(release ? 2 : 1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('answers for the keys before a press once their mark comes, not for another key', async () => {
    let answer: boolean | 'waiting' = 'waiting';
    void run({ limit: 400, x: 10, y: 20, keys: 1 }).then((yes) => (answer = yes));
    const keyup = (key: string, code: string) => window.dispatchEvent(new KeyboardEvent('keyup', { key, code }));
    keyup('a', 'KeyA');
    press();
    await free(100);
    expect(answer).toBe('waiting');
    keyup('Unidentified', 'Unidentified');
    await vi.advanceTimersByTimeAsync(0);
    expect(answer).toBe(true);
  });

  it('answers at once for keys while a message frame has the keyboard', async () => {
    const frame = document.body.appendChild(document.createElement('iframe'));
    frame.tabIndex = 0;
    frame.focus();
    let answer: boolean | 'waiting' = 'waiting';
    void run({ limit: 400, x: 10, y: 20, keys: 1 }).then((yes) => (answer = yes));
    await vi.advanceTimersByTimeAsync(0);
    expect(answer).toBe(true);
  });
});
