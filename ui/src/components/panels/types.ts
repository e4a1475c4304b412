// What the triage and archive commands answer, and the number format of the panels.

import { byLocale, dateFormat, intlLocale, numberFormat } from '../../lib/i18n';
import { mail } from '../../lib/stores/mail';

export interface TriageStatus {
  enabled: boolean;
  followupHours: number;
  pending: number;
  analyzed: number;
  deferred: number;
  /** The error code of the last failed analysis. */
  lastError: string | null;
  /** When the account's pause after a failure ends (Unix seconds); null when not paused. */
  retryAt: number | null;
}

export interface ArchiveStatus {
  folderUrl: string;
  provisioned: boolean;
  mailbox: string | null;
  queued: number;
  staged: number;
  failed: number;
  running: boolean;
  lastStaged: string | null;
  lastError: string | null;
}

export const kTriagePollMs = 30_000;
export const kArchivePollMs = 12_000;
export const kMaxFollowupHours = 720;
export const kDefaultFollowupHours = 48;

export function formatCount(n: number): string {
  return numberFormat(intlLocale()).format(n);
}

/** A follow-up window the triage settings accept: a whole number of hours from 0 to 720. */
export function validHours(h: unknown): h is number {
  return typeof h === 'number' && Number.isInteger(h) && h >= 0 && h <= kMaxFollowupHours;
}

/** The mailbox a panel starts with: the active account, else the first one. */
export function defaultAccountId(): string | null {
  return mail.account?.id ?? mail.accounts[0]?.id ?? null;
}

/** What the triage worker's last error code means, in words. */
export function triageErrorText(code: string): string {
  const has = (part: string) => code.includes(part);
  if (code === 'ai_key') {
    return byLocale(
      'مزوّد الذكاء الاصطناعي لم يقبل المفتاح، أو لا يوجد مفتاح محفوظ. راجع ربط الذكاء الاصطناعي في إعدادات تافرين.',
      'The AI provider did not accept the key, or no key is set. Check the AI connection in Tavrin settings.',
    );
  }
  if (has('limit') || has('quota') || has('rate')) {
    return byLocale('بلغ مزوّد الذكاء الاصطناعي حدّ الاستخدام.', 'The AI provider’s usage limit was reached.');
  }
  if (has('auth')) {
    return byLocale('يحتاج ربط ChatGPT إلى إعادة الاتصال.', 'The ChatGPT connection needs to be renewed.');
  }
  if (has('plan')) {
    return byLocale('خطة ChatGPT لا تتيح نموذجًا لهذا الطلب.', 'The ChatGPT plan offers no model for this.');
  }
  if (code === 'secrets' || code.startsWith('secrets_')) {
    return byLocale(
      'تعذّرت قراءة المفتاح من حافظة كلمات المرور.',
      'The key could not be read from the password keyring.',
    );
  }
  if (code === 'ai_overloaded') {
    return byLocale('مزوّد الذكاء الاصطناعي مشغول الآن.', 'The AI provider is busy right now.');
  }
  if (code === 'network' || code.endsWith('_network')) {
    return byLocale('تعذّر الوصول إلى مزوّد الذكاء الاصطناعي.', 'The AI provider could not be reached.');
  }
  return byLocale(`تعذّر آخر تحليل (${code}).`, `The last analysis failed (${code}).`);
}

/** When triage resumes after a pause ending at `retryAt` (Unix seconds): the time, with the date
 * when it is not today. */
export function triageResumeText(retryAt: number, now: Date = new Date()): string {
  const at = new Date(retryAt * 1000);
  const today = at.toDateString() === now.toDateString();
  const when = dateFormat(
    intlLocale(),
    today ? { timeStyle: 'short' } : { dateStyle: 'medium', timeStyle: 'short' },
  ).format(at);
  return byLocale(`يُستأنف الفرز عند ${when}.`, `Triage resumes at ${when}.`);
}
