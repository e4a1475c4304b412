// Run by the native shell at each press and each release of a pointer button in a window
// (src/shell/key_hold.cc). The web view sends the page a press only once the page has taken the
// pointer's last move, and the release only once the page is done with the press, but sends keys
// at once: on a busy page, a key typed right after a click would reach it before the click, where
// it runs as a shortcut of what the click leaves behind (the row opened before the one clicked).
// So the window holds its keys from the press until this answers for the release.
// The other way round, the web view sends a click at once while keys typed before it still wait
// their turn: on a busy page, a click on Save right after typing would act before the last keys
// reach their field. So a press that follows keys waits in the window until this answers for the
// keys: the shell sends a release of a key that no keyboard has behind them (`keys` 1).
//
// Compiled on its own into page-scripts/pressSeen.js (see vite.config.ts): it imports nothing.

/** How often the page's free time is counted, and the most one count may add, in ms. */
const kTickMs = 50;
const kMostPerTickMs = 60;

/** The release the shell sends behind the keys typed before a press: the keysym of no key. */
function isKeysInMark(e: Event): boolean {
  return e instanceof KeyboardEvent && e.key === 'Unidentified' && e.code === 'Unidentified';
}

/**
 * Answers true once the page's top document has seen the press at (`x`, `y`) (a `pointerdown`),
 * or for `release` 1 the release there (a `pointerup`, or a `pointercancel` where a drag took the
 * pointer); at once for one on a message frame (its document runs no script, and keys are the
 * frame's or the page's shortcuts either way); false once the page has been free for `limit` ms
 * without seeing it (one that the engine keeps to itself).
 *
 * The page runs a release's `click` in the same task as its `pointerup`, so a key handed on after
 * this answers finds what the click did: the row it opened, the tab it chose.
 *
 * With `keys` 1 it answers for the keys typed before a press instead: true once the shell's mark
 * behind them has come (every key before it has been handled), at once while a message frame has
 * the keyboard (its keys go to its document), false as above.
 */
export function run({
  limit,
  x,
  y,
  release = 0,
  keys = 0,
}: {
  limit: number;
  x: number;
  y: number;
  release?: number;
  keys?: number;
}): Promise<boolean> {
  const at = keys ? document.activeElement : document.elementFromPoint(x, y);
  if (at instanceof HTMLIFrameElement) return Promise.resolve(true);
  const types = keys ? ['keyup'] : release ? ['pointerup', 'pointercancel'] : ['pointerdown'];
  return new Promise((done) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const seen = (yes: boolean) => {
      clearTimeout(timer);
      for (const type of types) removeEventListener(type, onEvent, true);
      done(yes);
    };
    const onEvent = (e: Event) => {
      if (!keys || isKeysInMark(e)) seen(true);
    };
    for (const type of types) addEventListener(type, onEvent, true);
    // A page busy for a while counts as free for one tick only: the event comes right after.
    let free = 0;
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      free += Math.min(now - last, kMostPerTickMs);
      last = now;
      if (free >= limit) return seen(false);
      timer = setTimeout(tick, kTickMs);
    };
    timer = setTimeout(tick, kTickMs);
  });
}
