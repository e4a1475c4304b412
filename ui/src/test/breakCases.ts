// Long unbroken runs and links as the renderer meets them, and what its HTML must hold, checked in
// whatever engine runs this file: markdown.test.ts runs it in node, and the shell's page engine
// test bundles it (engine/markdownInEngine.ts) and runs it in the window's own engine, whose
// segmenter and Unicode tables are not node's.

import { renderMarkdown } from '../lib/markdown';

const kRun = 64;

// Clusters a reader sees as one character, each repeated into a run long enough for several
// breaks.
const kClusters: Array<[string, string]> = [
  ['flags of regional indicators', '🇩🇪🇯🇵🇺🇦'],
  ['flags of tag sequences', '🏴󠁧󠁢󠁳󠁣󠁴󠁿🏴󠁧󠁢󠁷󠁬󠁳󠁿'],
  ['emoji with skin-tone modifiers', '👋🏽👍🏿'],
  ['emoji joined by ZWJ', '👩🏽\u200d💻👨\u200d👩\u200d👧\u200d👦'],
  ['CJK Extension B', '\u{20000}\u{2A6D6}\u{20B9F}'],
  ['mathematical letters', '𝐀𝐁𝒞𝔇'],
  ['Devanagari conjuncts', 'क्षत्रज्ञ'],
  ['Hangul conjoining jamo', '\u1100\u1161\u11a8\u1112\u1161\u11ab'],
  ['combining marks', 'e\u0301a\u0308\u0323o\u0302'],
];

// Inline markup put between code points of a run, inside clusters as the shift moves them: an
// italic near the start, a bold across the 64th unit and a code span across the 128th, so that
// tags split clusters where breaks fall and elsewhere.
function inMarkup(run: string): string {
  const marks: Array<[number, string]> = [
    [2, '*'],
    [6, '*'],
    [60, '**'],
    [67, '**'],
    [126, '`'],
    [131, '`'],
  ];
  let units = 0;
  let out = '';
  for (const point of run) {
    while (marks.length > 0 && units >= marks[0][0]) out += marks.shift()![1];
    out += point;
    units += point.length;
  }
  return out;
}

/** A text given to the renderer, named for a failure's report. */
export interface BreakCase {
  name: string;
  text: string;
}

/**
 * Each cluster's run, alone and inside inline markup, shifted by 0 to 6 letters in front so that
 * every place inside a cluster meets the 64th unit once; then clusters that markup splits.
 */
export const kBreakCases: BreakCase[] = [
  ...kClusters.flatMap(([name, cluster]) =>
    [0, 1, 2, 3, 4, 5, 6].flatMap((shift) => {
      const run = 'x'.repeat(shift) + cluster.repeat(Math.ceil(300 / cluster.length));
      return [
        { name: `${name}, shift ${shift}`, text: run },
        { name: `${name}, shift ${shift}, in markup`, text: inMarkup(run) },
      ];
    }),
  ),
  { name: 'a prepended sign whose letter is bold', text: 'x'.repeat(63) + '\u{111C2}**b**' },
  { name: 'a flag half in italics', text: '*🇸*' + '🇷🇫'.repeat(40) },
  {
    name: 'a jamo syllable split by a code span',
    text: 'x'.repeat(63) + '\u1100`\u1161\u11a8`' + '\u1100\u1161\u11a8'.repeat(40),
  },
  { name: 'a run through bold that alone is short', text: `${'x'.repeat(40)}**${'y'.repeat(40)}**` },
  { name: 'escaped characters are one unit each', text: '&<>"'.repeat(40) },
];

/**
 * What is wrong with the rendering of `text` (none: an empty list): the shown text must be the
 * text without its markup; a break may fall only where a cluster starts (the clusters of the shown
 * text, as this engine's segmenter finds them); in each piece of a run between breaks, the units
 * before its last cluster number fewer than 64, and a piece that a break ends has 64 at least.
 */
export function breakFaults(text: string): string[] {
  const host = document.createElement('div');
  host.innerHTML = renderMarkdown(text);
  let shown = '';
  const breaks: number[] = [];
  const walker = document.createTreeWalker(host, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeName === 'WBR') breaks.push(shown.length);
    else if (node.nodeType === Node.TEXT_NODE) shown += node.nodeValue;
  }
  const faults: string[] = [];
  if (shown !== text.replace(/[*`]/g, '')) faults.push(`the shown text differs: ${JSON.stringify(shown.slice(0, 80))}`);
  const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  const clusters = [...segmenter.segment(shown)].map((s) => ({ index: s.index, end: s.index + s.segment.length }));
  const starts = new Set(clusters.map((c) => c.index));
  for (const at of breaks) if (!starts.has(at)) faults.push(`a break at ${at} inside a cluster`);

  // The pieces: from a run's start or a break up to the next break or white space.
  const breakSet = new Set(breaks);
  let pieceStart = 0;
  let lastCluster = 0;
  const endPiece = (end: number, byBreak: boolean) => {
    if (lastCluster - pieceStart >= kRun) faults.push(`${end - pieceStart} units up to ${end} without a break`);
    if (byBreak && end - pieceStart < kRun) faults.push(`a needless break at ${end}`);
  };
  for (const c of clusters) {
    if (/^[ \t\n\r\f]/.test(shown.slice(c.index, c.end))) {
      endPiece(c.index, false);
      pieceStart = c.end;
      lastCluster = c.end;
      continue;
    }
    if (breakSet.has(c.index)) {
      endPiece(c.index, true);
      pieceStart = c.index;
    }
    lastCluster = c.index;
  }
  endPiece(shown.length, false);
  return faults.slice(0, 5);
}

// Links start only where a character a reader sees starts.
const A = (href: string, text = href) =>
  `<a class="md-link" target="_blank" rel="noreferrer noopener" href="${href}">${text}</a>`;
const P = (html: string) => `<div class="md-p">${html}</div>`;

/** Texts with links, named, and the HTML each renders to. */
export const kLinkCases: Array<[string, string, string]> = [
  [
    'a decomposed name is linked whole',
    'Visit bu\u0308cher.de/angebote',
    P(`Visit ${A('https://bu\u0308cher.de/angebote', 'bu\u0308cher.de/angebote')}`),
  ],
  [
    'a name that starts with a conjunct is linked whole',
    'क्षwww.example.org/x',
    P(A('https://क्षwww.example.org/x', 'क्षwww.example.org/x')),
  ],
  [
    'no link starts after a joiner',
    '\u200dwww.example.org/x \u200cwww.example.org',
    P('\u200dwww.example.org/x \u200cwww.example.org'),
  ],
  ['no link starts after a prepended number sign', '\u0600www.example.org', P('\u0600www.example.org')],
  ['a link after an emoji', '😀www.example.org', P(`😀${A('https://www.example.org', 'www.example.org')}`)],
];

/** What is wrong with the links of each case (none: an empty list). */
export function linkFaults(): string[] {
  return kLinkCases.flatMap(([name, text, html]) => {
    const got = renderMarkdown(text);
    return got === html ? [] : [`${name}: ${got}`];
  });
}
