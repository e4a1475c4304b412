// Size changes of laid-out elements, answered a frame later.

/**
 * Calls `changed` at the next animation frame after any of `targets` changed size, once however
 * many changes that frame saw, and returns the function that stops watching (a pending call is
 * dropped). Without a size observer (a test's document) nothing is watched.
 *
 * The call waits for the frame because what it changes (an element's height, the rows drawn for a
 * new height) can resize an observed element again. Inside the observer's own callback the engine
 * takes such a change as a loop it cannot deliver in the same frame and reports it as an error
 * ("ResizeObserver loop completed with undelivered notifications"); a frame later it is only the
 * next change, observed in turn.
 */
export function watchSize(targets: readonly Element[], changed: () => void): () => void {
  if (typeof ResizeObserver === 'undefined') return () => {};
  let frame = 0;
  const observer = new ResizeObserver(() => {
    frame ||= requestAnimationFrame(() => {
      frame = 0;
      changed();
    });
  });
  for (const target of targets) observer.observe(target);
  return () => {
    observer.disconnect();
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  };
}
