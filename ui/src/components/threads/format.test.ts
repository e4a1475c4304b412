import { beforeAll, describe, expect, it } from 'vitest';
import { fileSize, rowDate } from './format';
import { setLocale } from '../../lib/i18n';

describe('row dates', () => {
  beforeAll(() => setLocale('en'));
  const now = new Date(2026, 2, 12, 15, 0); // Thursday 12 March, local time
  const at = (d: Date) => d.getTime() / 1000;

  it.each([
    ['earlier today', new Date(2026, 2, 12, 0, 5), '12:05 AM'],
    ['yesterday', new Date(2026, 2, 11, 23, 59), 'Wed'],
    ['six days ago', new Date(2026, 2, 6, 16, 0), 'Fri'],
    ['seven days ago', new Date(2026, 2, 5, 15, 0), 'Mar 5'],
    ['last year', new Date(2025, 11, 24, 9, 0), 'Dec 24'],
  ])('%s', (_, date, text) => {
    expect(rowDate(at(date), now).replace(/\u202f/g, ' ')).toBe(text);
  });
});

describe('attachment sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [2560, '3 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'],
    [5_500_000, '5.2 MB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(fileSize(bytes)).toBe(text);
  });
});
