// What every AI view does while its session streams: the slow-model hint (armed as streaming
// starts, and for the recap at every progress update; cleared once output shows or streaming
// stops), the waiting text, keeping the conversation scrolled to its end and telling whether it
// overflows its scrolling element.

import { onDestroy } from 'svelte';
import { localize } from '../../lib/i18n';
import { hasOutput, type AiSession } from '../../lib/stores/ai';
import { slowHint } from '../../lib/stores/aikeys';

export class LiveView {
  slow = $state(false);
  /** The scrolling element that follows the answer, the steps and the turns. */
  thread: HTMLElement | undefined = $state();
  /**
   * Whether the conversation overflows `thread` (which then shows it scrolled): measured after each
   * change of the answer, the steps or the turns.
   */
  overflowing = $state(false);

  /** Call during component set-up. */
  constructor(session: () => AiSession, opts: { armOnProgress?: boolean; follow?: (s: AiSession) => boolean } = {}) {
    const hint = slowHint();
    const unsubscribe = hint.slow.subscribe((v) => (this.slow = v));
    let streaming = false;
    let progress: AiSession['progress'] = null;
    $effect(() => {
      const s = session();
      const now = s.status === 'streaming';
      if (!now || hasOutput(s)) hint.clear();
      else if (!streaming || (opts.armOnProgress && s.progress !== progress)) hint.arm();
      streaming = now;
      progress = s.progress;
    });
    $effect(() => {
      const s = session();
      void s.answer;
      void s.steps.length;
      void s.turns.length;
      const el = this.thread;
      if (!el) return;
      const follow = opts.follow?.(s) ?? true;
      queueMicrotask(() => {
        this.overflowing = el.scrollHeight > el.clientHeight;
        if (follow) el.scrollTop = el.scrollHeight;
      });
    });
    onDestroy(() => {
      hint.clear();
      unsubscribe();
    });
  }

  /** "The model is loading…" while the hint is on and nothing has come, else "Thinking…". */
  waitingText(s: AiSession): string {
    return this.slow && !hasOutput(s) ? localize('ai.loading_model') : localize('ai.thinking');
  }
}
