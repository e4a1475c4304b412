import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readyForKeys, run } from './caretInField';

/** Builds the page's body from `html` and focuses the element marked `data-focus`, if any. */
function page(html: string): void {
  document.body.innerHTML = html;
  const editable = document.querySelector<HTMLElement>('[data-editable]');
  // jsdom does not know editable content.
  if (editable) Object.defineProperty(editable, 'isContentEditable', { value: true });
  document.querySelector<HTMLElement>('[data-focus]')?.focus();
}

describe('the page is ready for keys', () => {
  afterEach(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    document.body.innerHTML = '';
  });

  it.each([
    { what: 'the caret in a text input', html: '<input data-focus>', ready: true },
    { what: 'the caret in a text area', html: '<textarea data-focus></textarea>', ready: true },
    { what: 'the caret in editable content', html: '<div data-editable data-focus tabindex="0"></div>', ready: true },
    { what: 'a view that takes keys without a field', html: '<section data-takes-keys></section>', ready: true },
    { what: 'a button has the focus', html: '<button data-focus>Send</button><input>', ready: false },
    { what: 'nothing has the focus', html: '<input><textarea></textarea>', ready: false },
    { what: 'an empty page', html: '', ready: false },
  ])('with $what: $ready', ({ html, ready }) => {
    page(html);
    expect(readyForKeys(document)).toBe(ready);
  });
});

describe('the wait for the caret', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] }));
  afterEach(() => {
    vi.useRealTimers();
    (document.activeElement as HTMLElement | null)?.blur();
    document.body.innerHTML = '';
  });

  /** Runs the script, and tells what it answered so far. */
  function start(limit: number): () => boolean | 'waiting' {
    let answer: boolean | 'waiting' = 'waiting';
    void run({ limit }).then((yes) => (answer = yes));
    return () => answer;
  }

  it('answers at once when the caret is in a field already', async () => {
    page('<input data-focus>');
    const answer = start(30_000);
    await vi.advanceTimersByTimeAsync(0);
    expect(answer()).toBe(true);
  });

  it('answers once the page puts the caret into its first field, and not before', async () => {
    page('<input id="to">');
    const answer = start(30_000);
    await vi.advanceTimersByTimeAsync(500);
    expect(answer()).toBe('waiting');
    document.getElementById('to')!.focus();
    await vi.advanceTimersByTimeAsync(10);
    expect(answer()).toBe(true);
  });

  it('gives up once the limit has passed without a field, so the keys go on', async () => {
    page('<p>The draft could not be loaded.</p>');
    const answer = start(1_000);
    await vi.advanceTimersByTimeAsync(990);
    expect(answer()).toBe('waiting');
    await vi.advanceTimersByTimeAsync(30);
    expect(answer()).toBe(false);
  });
});
