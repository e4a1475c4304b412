// Marks the words of a search query where they start a word of a text, ignoring case and accents.

export interface Piece {
  text: string;
  marked: boolean;
}

/** A character decomposed, its first code point kept and lower-cased: "É" and "e" fold alike. */
function fold(ch: string): string {
  const first = String.fromCodePoint(ch.normalize('NFD').codePointAt(0)!);
  return first.toLowerCase();
}

const kWordChar = /[\p{L}\p{N}]/u;

/**
 * Splits `text` into plain and marked pieces: a marked piece is a query word (quotes removed)
 * found at the start of a word of the text, the longest word winning where several match.
 */
export function highlightMatches(text: string, query: string): Piece[] {
  const words = query
    .split(/\s+/)
    .map((w) => Array.from(w.replace(/"/g, '')).map(fold))
    .filter((w) => w.length > 0)
    .sort((a, b) => b.length - a.length);
  if (words.length === 0 || text === '') return [{ text, marked: false }];

  const chars = Array.from(text);
  const folded = chars.map(fold);
  const pieces: Piece[] = [];
  let plain = '';
  let i = 0;
  while (i < chars.length) {
    const atWordStart = i === 0 || !kWordChar.test(chars[i - 1]);
    const word = atWordStart ? words.find((w) => w.every((c, k) => folded[i + k] === c)) : undefined;
    if (word) {
      if (plain) pieces.push({ text: plain, marked: false });
      plain = '';
      pieces.push({ text: chars.slice(i, i + word.length).join(''), marked: true });
      i += word.length;
    } else {
      plain += chars[i];
      i++;
    }
  }
  if (plain) pieces.push({ text: plain, marked: false });
  return pieces;
}
