import { describe, expect, it } from 'vitest';
import { highlightMatches } from './highlight';

const show = (text: string, query: string) =>
  highlightMatches(text, query)
    .map((p) => (p.marked ? `[${p.text}]` : p.text))
    .join('');

describe('highlightMatches', () => {
  it.each([
    // Accents and case fold away, but only at the start of a word.
    ['Café au lait', 'cafe', '[Café] au lait'],
    ['Decafé', 'cafe', 'Decafé'],
    ['the ÉCOLE list', 'ecole', 'the [ÉCOLE] list'],
    // The longest word wins where several start at the same place.
    ['Project plan', 'pro project', '[Project] plan'],
    ['pro-rata', 'pro', '[pro]-rata'],
    // Quotes are dropped from the query; several words mark several places.
    ['Invoice 2024 overdue', '"invoice" overdue', '[Invoice] 2024 [overdue]'],
    ['a-b', 'b', 'a-[b]'],
    ['Ünïcode', 'UNI', '[Ünï]code'],
    // No words, or no text: the whole text is plain.
    ['Anything', '  ', 'Anything'],
    ['', 'x', ''],
  ])('%j against %j', (text, query, shown) => {
    expect(show(text, query)).toBe(shown);
  });

  it('keeps characters outside the basic plane whole', () => {
    expect(highlightMatches('😀 smile', 'smile')).toEqual([
      { text: '😀 ', marked: false },
      { text: 'smile', marked: true },
    ]);
  });
});
