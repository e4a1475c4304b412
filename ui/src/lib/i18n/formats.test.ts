import { describe, expect, it } from 'vitest';
import { dateFormat, numberFormat } from './formats';

describe('formatters', () => {
  it('are made once for each locale and set of options', () => {
    expect(dateFormat('ar-IQ', { weekday: 'short' })).toBe(dateFormat('ar-IQ', { weekday: 'short' }));
    expect(dateFormat('ar-IQ', { weekday: 'short' })).not.toBe(dateFormat('en', { weekday: 'short' }));
    expect(dateFormat('en', { weekday: 'short' })).not.toBe(dateFormat('en', { weekday: 'long' }));
    expect(numberFormat('en')).toBe(numberFormat('en'));
    expect(numberFormat('en')).not.toBe(numberFormat('ar-IQ'));
  });

  it('format as the Date methods they replace', () => {
    const at = new Date(2026, 2, 5, 14, 7);
    const cases: [string, Intl.DateTimeFormatOptions, string][] = [
      ['ar-IQ', {}, at.toLocaleDateString('ar-IQ')],
      [
        'en',
        { hour: '2-digit', minute: '2-digit' },
        at.toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit' }),
      ],
      [
        'en',
        { dateStyle: 'medium', timeStyle: 'short' },
        at.toLocaleString('en', { dateStyle: 'medium', timeStyle: 'short' }),
      ],
    ];
    for (const [locale, options, expected] of cases) expect(dateFormat(locale, options).format(at)).toBe(expected);
  });
});
