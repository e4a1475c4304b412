import { afterEach, describe, expect, it } from 'vitest';
import { aiErrorText, errorCode, errorMessage, reportError, secretsProblem } from './errors';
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
  const t = (key: string) => `<${key}>`;
  const kCases: Array<[string, string, string]> = [
    ['ai_key', 'no AI API key configured', '<ai.needs_key>'],
    ['ai_key', 'no AI endpoint configured', '<ai.needs_key>'],
    ['ai_key', 'the API key was rejected', '<ai.key_rejected>'],
    ['ai_overloaded', 'the API is overloaded', '<ai.unavailable>'],
    [
      'ai_overloaded',
      'the AI service is limiting requests: Rate limit reached for requests',
      '<ai.rate_limited> (Rate limit reached for requests)',
    ],
    ['ai_overloaded', 'the AI service is limiting requests', '<ai.rate_limited>'],
    ['ai_truncated', 'cut', '<ai.truncated>'],
    ['ai_too_long', 'the answer is too long to show', '<ai.too_long>'],
    ['ai_no_answer', 'none', '<ai.no_answer>'],
    ['network', 'connection refused', 'connection refused'],
    ['ai', '', '<ai.no_answer>'],
  ];
  it.each(kCases)('%s', (code, message, expected) => {
    expect(aiErrorText(code, message, t)).toBe(expected);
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
