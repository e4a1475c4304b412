// Run by the native shell at each press of a pointer button in a window (src/shell/key_hold.cc).
// The web view sends the page a press only once the page has taken the pointer's last move, but
// sends keys at once: on a busy page, a key typed right after a click would reach it before the
// click. So the window holds its keys from the press until this answers.
//
// Compiled on its own into page-scripts/pressSeen.js (see vite.config.ts): it imports nothing.

/** How often the page's free time is counted, and the most one count may add, in ms. */
const kTickMs = 50;
const kMostPerTickMs = 60;

/**
 * Answers true once the page's top document has seen the press at (`x`, `y`) (a `pointerdown`),
 * at once for a press on a message frame (its document runs no script, and keys are the frame's
 * or the page's shortcuts either way); false once the page has been free for `limit` ms without
 * seeing it (a press that the engine keeps to itself).
 */
export function run({ limit, x, y }: { limit: number; x: number; y: number }): Promise<boolean> {
  if (document.elementFromPoint(x, y) instanceof HTMLIFrameElement) return Promise.resolve(true);
  return new Promise((done) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const seen = (yes: boolean) => {
      clearTimeout(timer);
      removeEventListener('pointerdown', onPress, true);
      done(yes);
    };
    const onPress = () => seen(true);
    addEventListener('pointerdown', onPress, true);
    // A page busy for a while counts as free for one tick only: the press comes right after.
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
