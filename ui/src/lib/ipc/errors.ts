// Turning rejections into texts and codes, and reporting errors that reach no screen.

import { inShell } from './bridge';
import { api } from './api';
import { dateFormat, localeTag } from '../i18n';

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
  ai_truncated: 'ai.truncated',
  ai_too_long: 'ai.too_long',
  ai_no_answer: 'ai.no_answer',
  // A question about the mailbox searches it, which waits for the index after an update.
  search_not_ready: 'search.not_ready',
};

/**
 * The codes whose message is the service's or the connection's own words: a text of the tables
 * says what happened, and those words follow it for whoever can read them.
 */
const kAiTextKeysWithWords: Record<string, string> = {
  network: 'ai.connection_failed',
  ai: 'ai.failed',
  ai_token_param: 'ai.failed',
  ai_reasoning_param: 'ai.failed',
};

/** The native message of `ai_key` when the service refused a key that is set. */
export const kKeyRejectedMessage = 'the API key was rejected';

/**
 * The native message of `ai_overloaded` when the service is limiting requests (status 429),
 * followed by the wait it asked for and ": " and its own words when it gave them.
 */
export const kRateLimitedMessage = 'the AI service is limiting requests';
/** The native message of `ai_overloaded` for the statuses 502 to 599. */
export const kOverloadedMessage = 'the API is overloaded';
/** The native message of `network` when a streamed answer ended without the service's end mark. */
export const kCutOffMessage = "the AI service's answer was cut off before its end";

// "<base>[ (retry after <seconds> s)][: <the service's words>]", the first two as the native side
// writes them (ai/http_client.h).
const kOverloaded = new RegExp(
  `^(${kRateLimitedMessage}|${kOverloadedMessage})(?: \\(retry after (\\d{1,15}) s\\))?(?:: ([\\s\\S]*))?$`,
);

/** Looks a key of the language tables up, with its parameters (`n` picks the plural form). */
export type Translate = (key: string, params?: Record<string, unknown>) => string;

// The longest wait told in hours; a later one is told as the moment it ends.
const kLongestHoursSeconds = 5.5 * 3600;
// The furthest moment told: a date the clock can still show (some 31,700 years from now).
const kLongestWaitSeconds = 1e12;

/**
 * When a service that asked to be called again after `seconds` may be called, as the words that
 * end "Try again …": null when that is about a minute or less (the tables' own "in a minute"),
 * else "in N minutes", "in about N hours", or, from five and a half hours on, "after" the local
 * date and time (`now` in ms since the epoch, `locale` the Intl locale of the interface).
 */
export function retryWhen(seconds: number, t: Translate, now: number, locale: string): string | null {
  if (!(seconds >= 90)) return null;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return t('ai.retry_minutes', { n: minutes });
  if (seconds < kLongestHoursSeconds) return t('ai.retry_hours', { n: Math.round(seconds / 3600) });
  const at = new Date(now + Math.min(seconds, kLongestWaitSeconds) * 1000);
  return t('ai.retry_at', { time: dateFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(at) });
}

/** `text` followed by the service's words in brackets, when there are any. */
function withWords(text: string, words: string): string {
  return words ? `${text} (${words})` : text;
}

/**
 * The text shown for an AI request's error, in the interface's language: for `ai_key`, whether
 * the service rejected the key or none is set; for `ai_overloaded`, whether the service limits
 * requests or is unavailable, and when to try again as far as it said (its Retry-After, carried in
 * the message; `now` and `locale` tell that moment), with its own words after the text; for a
 * stream cut off before its end, that; for the codes of the service's or the connection's words
 * (`network`, `ai` and the parameter codes), what happened and those words; for the other AI codes
 * their text. Any other code shows the message itself (or the "no answer" text when it is empty).
 * `t` looks up a key of the language tables.
 */
export function aiErrorText(
  code: string,
  message: string,
  t: Translate,
  now: number = Date.now(),
  locale: string = localeTag(),
): string {
  if (code === 'ai_key' && message === kKeyRejectedMessage) return t('ai.key_rejected');
  if (code === 'ai_overloaded') {
    const m = kOverloaded.exec(message);
    const base = m?.[1] === kRateLimitedMessage ? 'ai.rate_limited' : 'ai.unavailable';
    const when = m?.[2] === undefined ? null : retryWhen(Number(m[2]), t, now, locale);
    return withWords(when === null ? t(base) : t(`${base}_until`, { when }), m?.[3] ?? '');
  }
  if (code === 'network' && message === kCutOffMessage) return t('ai.cut_off');
  const key = kAiTextKeys[code];
  if (key) return t(key);
  const lead = kAiTextKeysWithWords[code];
  if (lead) return withWords(t(lead), message);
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
