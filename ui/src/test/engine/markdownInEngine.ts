// The answer renderer's cases run in the window's own engine: the shell's page engine test bundles
// this file on its own (src/shell/assets/CMakeLists.txt), runs it in a web view and reads back what
// `run` returns. Segmentation, Unicode property escapes and their speed are the engine's, not node's.

import { renderMarkdown } from '../../lib/markdown';
import { breakFaults, kBreakCases, linkFaults } from '../breakCases';

/** Milliseconds `renderMarkdown` takes for `text`. */
function renderTime(text: string): number {
  const start = performance.now();
  renderMarkdown(text);
  return performance.now() - start;
}

/**
 * As JSON: each break case with its faults, the link faults, and for a run of 256 Ki units of
 * flags, its faults and the time it takes beside that of a run of as many units of one accented
 * letter each (clusters of the Basic Multilingual Plane), each side the faster of two, in turn.
 */
export function run(): string {
  const cases = kBreakCases.map(({ name, text }) => ({ name, faults: breakFaults(text) }));
  const units = 1 << 18;
  const flags = '🇩🇪🇯🇵'.repeat(units / 8);
  const letters = '\u00e9'.repeat(units);
  let flagsMs = Infinity;
  let lettersMs = Infinity;
  for (let round = 0; round < 2; round++) {
    lettersMs = Math.min(lettersMs, renderTime(letters));
    flagsMs = Math.min(flagsMs, renderTime(flags));
  }
  return JSON.stringify({ cases, links: linkFaults(), flags: breakFaults(flags), flagsMs, lettersMs });
}
