import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { aiErrorText, errorCode, errorMessage, reportError, retryWhen, secretsProblem } from './errors';
import { LOCALES, localize, setLocale } from '../i18n';
import { FakeShell, settle } from '../../test/fake-shell';

describe('errorMessage and errorCode', () => {
  const kCases: Array<[string, unknown, string, string]> = [
    ['ErrorPayload', { code: 'settings', message: 'unknown setting: x' }, 'unknown setting: x', 'settings'],
    ['plain text from the shell', 'command foo not found', 'command foo not found', ''],
    ['Error object', new Error('boom'), 'boom', ''],
    ['object with code only', { code: 'db' }, '[object Object]', 'db'],
    ['null', null, 'null', ''],
    ['undefined', undefined, 'undefined', ''],
    ['number', 42, '42', ''],
  ];
  it.each(kCases)('%s', (_name, rejection, message, code) => {
    expect(errorMessage(rejection)).toBe(message);
    expect(errorCode(rejection)).toBe(code);
  });
});

describe('secretsProblem', () => {
  const kCases: Array<[unknown, 'full' | 'unavailable' | null]> = [
    [{ code: 'secrets_full', message: 'm' }, 'full'],
    [{ code: 'secrets_unavailable', message: 'm' }, 'unavailable'],
    [{ code: 'auth', message: 'm' }, null],
    ['secrets_full', null],
  ];
  it.each(kCases)('%j → %s', (rejection, expected) => {
    expect(secretsProblem(rejection)).toBe(expected);
  });
});

describe('aiErrorText', () => {
  const t = (key: string, params?: Record<string, unknown>) =>
    params ? `<${key} ${Object.values(params).join(' ')}>` : `<${key}>`;
  const kCases: Array<[string, string, string]> = [
    ['ai_key', 'no AI API key configured', '<ai.needs_key>'],
    ['ai_key', 'no AI endpoint configured', '<ai.needs_key>'],
    ['ai_key', 'the API key was rejected', '<ai.key_rejected>'],
    ['ai_overloaded', 'the API is overloaded', '<ai.unavailable>'],
    ['ai_overloaded', 'the API is overloaded (retry after 600 s)', '<ai.unavailable_until <ai.retry_minutes 10>>'],
    [
      'ai_overloaded',
      'the AI service is limiting requests: Rate limit reached for requests',
      '<ai.rate_limited> (Rate limit reached for requests)',
    ],
    ['ai_overloaded', 'the AI service is limiting requests', '<ai.rate_limited>'],
    [
      'ai_overloaded',
      'the AI service is limiting requests (retry after 3600 s): Rate limit: 3 (per hour)',
      '<ai.rate_limited_until <ai.retry_hours 1>> (Rate limit: 3 (per hour))',
    ],
    ['ai_overloaded', 'the AI service is limiting requests (retry after 60 s)', '<ai.rate_limited>'],
    ['ai_truncated', 'cut', '<ai.truncated>'],
    ['ai_too_long', 'the answer is too long to show', '<ai.too_long>'],
    ['ai_no_answer', 'none', '<ai.no_answer>'],
    ['network', "the AI service's answer was cut off before its end", '<ai.cut_off>'],
    ['network', 'connection refused', '<ai.connection_failed> (connection refused)'],
    [
      'ai',
      'the AI service answered with status 500: boom',
      '<ai.failed> (the AI service answered with status 500: boom)',
    ],
    [
      'ai_token_param',
      'the AI service answered with status 400: x',
      '<ai.failed> (the AI service answered with status 400: x)',
    ],
    ['ai', '', '<ai.failed>'],
    ['db', 'database error: locked', 'database error: locked'],
    ['internal', '', '<ai.no_answer>'],
  ];
  it.each(kCases)('%s: %s', (code, message, expected) => {
    expect(aiErrorText(code, message, t)).toBe(expected);
  });
});

describe('retryWhen', () => {
  beforeAll(() => setLocale('en'));
  // 5 March 2026, 14:07 in the machine's own time zone: the text tells local time.
  const now = new Date(2026, 2, 5, 14, 7).getTime();
  const secondsUntil = (at: Date) => (at.getTime() - now) / 1000;
  // ICU writes a narrow space before AM/PM in some versions and a plain one in others.
  const spaced = (text: string | null) => text?.replace(/\s/g, ' ') ?? null;
  const kCases: Array<[string, number, string | RegExp | null]> = [
    ['nothing to wait for (a date already past)', 0, null],
    ['a few seconds', 5, null],
    ['about a minute', 89, null],
    ['a minute and a half', 90, 'in 2 minutes'],
    ['ten minutes', 600, 'in 10 minutes'],
    ['just under an hour', 3569, 'in 59 minutes'],
    ['an hour (rounded up from 59.5 minutes)', 3570, 'in about an hour'],
    ['an hour', 3600, 'in about an hour'],
    ['five hours', 5 * 3600, 'in about 5 hours'],
    ['a day', 86400, 'after Mar 6, 2026, 2:07 PM'],
    ['an HTTP date years ahead', secondsUntil(new Date(2031, 0, 1, 9, 30)), 'after Jan 1, 2031, 9:30 AM'],
    ['the most the back end passes on (999,999,999 s)', 999_999_999, /^after [A-Z][a-z]{2} \d{1,2}, 2057, /],
    ['more than the clock can show: the furthest it shows', 1e16, /^after [A-Z][a-z]{2} \d{1,2}, 33\d{3}, /],
  ];
  it.each(kCases)('%s', (_, seconds, expected) => {
    const text = retryWhen(seconds, localize, now, 'en');
    if (expected instanceof RegExp) expect(spaced(text)).toMatch(expected);
    else expect(spaced(text)).toBe(expected);
  });

  it('says the wait in the interface language', async () => {
    await setLocale('ru');
    expect(
      aiErrorText('ai_overloaded', 'the AI service is limiting requests (retry after 1260 s)', localize, now),
    ).toBe('Провайдер ИИ сейчас ограничивает число запросов. Попробуйте через 21 минуту.');
    await setLocale('en');
  });
});

describe('AI error texts in every language', () => {
  // Each code the back end ends an AI request with (ai/http_client.h, the assistant's codes) and
  // the page's own, with a message it comes with.
  const kBackEndErrors: Array<[string, string]> = [
    ['ai_key', 'no AI API key configured'],
    ['ai_key', 'the API key was rejected'],
    ['ai_overloaded', 'the API is overloaded'],
    ['ai_overloaded', 'the API is overloaded (retry after 120 s)'],
    ['ai_overloaded', 'the AI service is limiting requests: Too Many Requests'],
    ['ai_overloaded', 'the AI service is limiting requests (retry after 3600 s)'],
    ['ai_overloaded', 'the AI service is limiting requests (retry after 999999999 s)'],
    ['ai_token_param', 'the AI service answered with status 400: use max_completion_tokens'],
    ['ai_reasoning_param', "the AI service answered with status 400: reasoning_effort 'none'"],
    ['ai', 'the AI service answered with status 500: boom'],
    ['ai', 'the AI service sent an answer larger than 16 MiB'],
    ['network', "the AI service's answer was cut off before its end"],
    ['network', 'Operation timed out: the request took longer than 600000 ms'],
    ['ai_truncated', 'the model ran out of room before it answered'],
    ['ai_no_answer', 'the model returned no answer'],
    ['ai_too_long', 'the answer is too long to show'],
  ];
  const tables = import.meta.glob<{ default: Record<string, string> }>('../i18n/tables/*.ts', { eager: true });

  it('every language has a table here', () => {
    expect(Object.keys(tables).length).toBe(LOCALES.length);
  });

  it.each(LOCALES.map((l) => l.code))('%s has a text of its own for each', (code) => {
    const table = tables[`../i18n/tables/${code}.ts`].default;
    const missing: string[] = [];
    for (const [errorCode, message] of kBackEndErrors) {
      const used: string[] = [];
      const t = (key: string, params?: Record<string, unknown>) => {
        // A count's text may be a plural form; "_other" is the one every language has.
        const forms = typeof params?.n === 'number' ? [key, `${key}_other`] : [key];
        if (!forms.some((k) => Object.hasOwn(table, k))) missing.push(key);
        used.push(key);
        return key;
      };
      aiErrorText(errorCode, message, t, 0, 'en');
      expect(used, `${errorCode}: ${message}`).not.toEqual([]);
    }
    expect(missing).toEqual([]);
  });
});

describe('reportError', () => {
  let shell: FakeShell | undefined;
  afterEach(() => shell?.uninstall());

  it('does nothing outside the shell', () => {
    expect(() => reportError('error', new Error('x'))).not.toThrow();
  });

  it('sends the context and the stack, putting the message first when the stack lacks it', async () => {
    shell = new FakeShell().install();
    const withMessage = new Error('boom');
    withMessage.stack = 'Error: boom\n    at f (main.js:1:2)';
    const frameOnly = new Error('bad state');
    frameOnly.stack = 'f@/assets/index.js:1:2\ng@/assets/index.js:3:4';
    reportError('error', withMessage);
    reportError('unhandledrejection', frameOnly);
    reportError('unhandledrejection', { code: 'db', message: 'database error: locked' });
    reportError('load', 'plain text');
    await settle();
    expect(shell.callsOf('log_frontend_error').map((c) => c.args.message)).toEqual([
      'error: Error: boom\n    at f (main.js:1:2)',
      'unhandledrejection: bad state\nf@/assets/index.js:1:2\ng@/assets/index.js:3:4',
      'unhandledrejection: database error: locked',
      'load: plain text',
    ]);
  });

  it('ignores a failure of the log call', async () => {
    shell = new FakeShell().install();
    shell.answer('log_frontend_error', { err: 'command log_frontend_error not found' });
    const seen: unknown[] = [];
    const onUnhandled = (e: unknown) => seen.push(e);
    process.on('unhandledRejection', onUnhandled);
    reportError('error', 'x');
    await settle();
    process.off('unhandledRejection', onUnhandled);
    expect(seen).toEqual([]);
  });
});
