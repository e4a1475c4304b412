// Run by the native shell in a page it has just loaded (src/shell/gtk_shell.cc): the main window's
// launch splash stays over the page until the page has painted its view, the start check waits
// for it, and the start benchmark times it from the shell's log.
//
// Compiled on its own into page-scripts/painted.js (see vite.config.ts): it imports nothing.

/** How long the first contentful paint is waited for where it never comes, in ms. */
const kContentfulWaitMs = 3000;

/**
 * Whether `root` holds an element matching `selector`; with `onTop`, only one that shows itself
 * at its centre (the main window builds its booted view under its splash, which covers it).
 */
export function shown(root: Element, selector: string, onTop: boolean): boolean {
  const found = root.querySelector(selector);
  if (found === null || !onTop) return found !== null;
  const box = found.getBoundingClientRect();
  const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return top !== null && found.contains(top);
}

/** Resolves once the page has had its first contentful paint (at once where paints are not timed). */
function contentful(): Promise<void> {
  return new Promise((yes) => {
    const seen = () => performance.getEntriesByName('first-contentful-paint').length > 0;
    if (!PerformanceObserver.supportedEntryTypes.includes('paint') || seen()) return yes();
    const watch = new PerformanceObserver(() => {
      if (!seen()) return;
      watch.disconnect();
      yes();
    });
    watch.observe({ type: 'paint', buffered: true });
    setTimeout(yes, kContentfulWaitMs);
  });
}

/**
 * Answers true once the page has painted an element matching `selector` within its root (on top,
 * when `onTop` is 1): once such an element is there and the page has had its first contentful
 * paint, after the page's next animation frame and then a task after it, which runs once that
 * frame is rendered (an animation frame alone can come before the engine has painted anything).
 * False at once for a page without the program's root (an error page).
 */
export function run({ selector, onTop }: { selector: string; onTop: number }): Promise<boolean> {
  return new Promise((done) => {
    const root = document.getElementById('app');
    if (root === null) return done(false);
    const isShown = () => shown(root, selector, onTop !== 0);
    const contentfulPaint = contentful();
    const painted = () => contentfulPaint.then(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)));
    if (isShown()) return painted();
    const watch = new MutationObserver(() => {
      if (!isShown()) return;
      watch.disconnect();
      painted();
    });
    watch.observe(root, { childList: true, subtree: true });
  });
}
