import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { run, shown } from './painted';

// jsdom lays nothing out and paints nothing: the element at a point, the page's paint timings and
// its animation frames are the test's.
let top: Element | null;
let paintSeen: boolean;
let observers: { notify: () => void; disconnected: boolean }[];

class FakePaintObserver {
  static supportedEntryTypes = ['paint'];
  disconnected = false;
  constructor(private callback: () => void) {
    observers.push(this);
  }
  observe(): void {}
  disconnect(): void {
    this.disconnected = true;
  }
  notify(): void {
    if (!this.disconnected) this.callback();
  }
}

beforeEach(() => {
  top = null;
  paintSeen = false;
  observers = [];
  document.elementFromPoint = () => top;
  vi.stubGlobal('PerformanceObserver', FakePaintObserver);
  vi.spyOn(performance, 'getEntriesByName').mockImplementation((name) =>
    name === 'first-contentful-paint' && paintSeen ? [{} as PerformanceEntry] : [],
  );
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

describe('the element waited for is shown', () => {
  it.each([
    { what: 'no element matches', html: '<p></p>', onTop: false, atCentre: null, yes: false },
    { what: 'one matches', html: '<main></main>', onTop: false, atCentre: null, yes: true },
    {
      what: 'one matches and shows itself at its centre',
      html: '<main><b></b></main>',
      onTop: true,
      atCentre: 'b',
      yes: true,
    },
    {
      what: 'one matches but the splash covers it',
      html: '<main></main><section></section>',
      onTop: true,
      atCentre: 'section',
      yes: false,
    },
    {
      what: 'one matches but nothing is at its centre',
      html: '<main></main>',
      onTop: true,
      atCentre: null,
      yes: false,
    },
  ])('when $what: $yes', ({ html, onTop, atCentre, yes }) => {
    document.body.innerHTML = `<div id="app">${html}</div>`;
    top = atCentre === null ? null : document.querySelector(atCentre);
    expect(shown(document.getElementById('app')!, 'main', onTop)).toBe(yes);
  });
});

describe('the wait until the page has painted', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame'] });
  });
  afterEach(() => vi.useRealTimers());

  /** Runs the script, and tells what it answered so far. */
  function start(selector: string, onTop = 0): () => boolean | 'waiting' {
    let answer: boolean | 'waiting' = 'waiting';
    void run({ selector, onTop }).then((yes) => (answer = yes));
    return () => answer;
  }
  const app = () => document.getElementById('app')!;

  it('answers false at once for a page without the program root (an error page)', async () => {
    document.body.innerHTML = '<h1>Could not load</h1>';
    const answer = start(':scope > * > *');
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe(false);
  });

  it('answers once the view is mounted, after the first contentful paint and a frame after it', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    const answer = start(':scope > * > *');
    await vi.advanceTimersByTimeAsync(100);
    expect(answer()).toBe('waiting');
    app().innerHTML = '<div><main></main></div>';
    await vi.advanceTimersByTimeAsync(100);
    // Mounted, not yet painted.
    expect(answer()).toBe('waiting');
    paintSeen = true;
    observers.forEach((o) => o.notify());
    expect(observers.every((o) => o.disconnected)).toBe(true);
    await vi.advanceTimersByTimeAsync(50);
    expect(answer()).toBe(true);
  });

  it('answers once the first contentful paint has waited three seconds, should none be timed', async () => {
    document.body.innerHTML = '<div id="app"><div><main></main></div></div>';
    const answer = start(':scope > * > *');
    await vi.advanceTimersByTimeAsync(2_900);
    expect(answer()).toBe('waiting');
    await vi.advanceTimersByTimeAsync(200);
    expect(answer()).toBe(true);
  });

  /** The main window's booted view, its first row built under the splash that still covers it. */
  function rowUnderTheSplash(): void {
    paintSeen = true;
    document.body.innerHTML =
      '<div id="app"><section class="splash"></section><div role="listbox"><div role="option"></div></div></div>';
    top = document.querySelector('section');
  }

  it('waits for a row on top: built under the splash, it counts once the splash has gone', async () => {
    rowUnderTheSplash();
    const answer = start('[role=listbox] > [role=option]', 1);
    await vi.advanceTimersByTimeAsync(500);
    expect(answer()).toBe('waiting');
    top = document.querySelector('[role=option]');
    document.querySelector('section')!.remove();
    await vi.advanceTimersByTimeAsync(50);
    expect(answer()).toBe(true);
  });

  it('does not wait for a row on top when asked for any', async () => {
    rowUnderTheSplash();
    const answer = start('[role=listbox] > [role=option]', 0);
    await vi.advanceTimersByTimeAsync(50);
    expect(answer()).toBe(true);
  });
});
