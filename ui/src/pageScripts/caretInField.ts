// Run by the native shell in a compose window or a popped-out AI window (src/shell/key_hold.cc):
// the window holds back the keys typed into it until its page has the caret in a text field, or
// shows a view that takes keys without one (`data-takes-keys`: an AI answer still arriving, whose
// question field is off, closes on Escape). Until then a key would have nowhere to go.
//
// Compiled on its own into page-scripts/caretInField.js (see vite.config.ts): it imports nothing.

/** Whether the page can take keys now: the caret is in a text field, or a view takes keys without one. */
export function readyForKeys(doc: Document): boolean {
  const e = doc.activeElement;
  if (e !== null && (e.matches('input, textarea') || (e as HTMLElement).isContentEditable)) return true;
  return doc.querySelector('[data-takes-keys]') !== null;
}

/**
 * Answers true once the page is ready for keys, looking every 10 ms, or false once `limit` ms have
 * passed without it (a page that could not load its draft never is; the keys then go on anyway).
 */
export function run({ limit }: { limit: number }): Promise<boolean> {
  return new Promise((done) => {
    const until = Date.now() + limit;
    const check = () => {
      if (readyForKeys(document)) return done(true);
      if (Date.now() > until) return done(false);
      setTimeout(check, 10);
    };
    check();
  });
}
