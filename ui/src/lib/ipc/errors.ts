// Turning rejections into texts and codes, and reporting errors that reach no screen.

import { inShell } from './bridge';
import { api } from './api';

function field(e: unknown, key: string): unknown {
  return e !== null && typeof e === 'object' && key in e ? (e as Record<string, unknown>)[key] : undefined;
}

/** The rejection's `message` when it is an object with one, else the rejection as text. */
export function errorMessage(e: unknown): string {
  const m = field(e, 'message');
  return m !== undefined ? String(m) : String(e);
}

/** The rejection's `code` when it is an object with one, else the empty text. */
export function errorCode(e: unknown): string {
  const c = field(e, 'code');
  return c !== undefined ? String(c) : '';
}

/** Which credential-store panel a rejection calls for, if any. */
export function secretsProblem(e: unknown): 'full' | 'unavailable' | null {
  switch (errorCode(e)) {
    case 'secrets_full':
      return 'full';
    case 'secrets_unavailable':
      return 'unavailable';
    default:
      return null;
  }
}

const kAiTextKeys: Record<string, string> = {
  ai_key: 'ai.needs_key',
  ai_overloaded: 'ai.unavailable',
  ai_truncated: 'ai.truncated',
  ai_too_long: 'ai.too_long',
  ai_no_answer: 'ai.no_answer',
  // A question about the mailbox searches it, which waits for the index after an update.
  search_not_ready: 'search.not_ready',
};

/** The native message of `ai_key` when the service refused a key that is set. */
export const kKeyRejectedMessage = 'the API key was rejected';

/**
 * The native message of `ai_overloaded` when the service is limiting requests (status 429),
 * followed by ": " and the service's own words when it gave any.
 */
export const kRateLimitedMessage = 'the AI service is limiting requests';

/**
 * The text shown for an AI stream's error: the localised text for the codes that have one (for
 * `ai_key`, whether the service rejected the key or none is set; for `ai_overloaded`, whether the
 * service limits requests, with its own words after the text, or is unavailable), else the message
 * itself (or the "no answer" text when the message is empty). `t` looks up a key of the language
 * tables.
 */
export function aiErrorText(code: string, message: string, t: (key: string) => string): string {
  if (code === 'ai_key' && message === kKeyRejectedMessage) return t('ai.key_rejected');
  if (code === 'ai_overloaded' && message.startsWith(kRateLimitedMessage)) {
    const said = message.slice(kRateLimitedMessage.length).replace(/^: /, '');
    return said ? `${t('ai.rate_limited')} (${said})` : t('ai.rate_limited');
  }
  const key = kAiTextKeys[code];
  if (key) return t(key);
  return message ? message : t('ai.no_answer');
}

// WebKit's stack traces list only the frames, without the error's message, so the message goes
// first when the stack does not already hold it.
function describe(error: unknown): string {
  const stack = field(error, 'stack');
  if (typeof stack === 'string' && stack !== '') {
    const message = field(error, 'message');
    if (typeof message === 'string' && message !== '' && !stack.includes(message)) {
      return `${message}\n${stack}`;
    }
    return stack;
  }
  return errorMessage(error);
}

/**
 * Sends "<context>: <stack or message>" to the native front-end log. Does nothing outside the
 * shell; never throws and never reports its own failure.
 */
export function reportError(context: string, error: unknown): void {
  try {
    if (!inShell()) return;
    api.logFrontendError(`${context}: ${describe(error)}`).catch(() => {});
  } catch {
    // Reporting is best effort by design.
  }
}
