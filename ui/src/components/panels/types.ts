// What the triage and archive commands answer, and the number format of the panels.

import { currentLocale } from '../../lib/i18n';
import { mail } from '../../lib/stores/mail';

export interface TriageStatus {
  enabled: boolean;
  followupHours: number;
  pending: number;
  analyzed: number;
  deferred: number;
  lastError: string | null;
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

/** The Intl locale of numbers and dates: Arabic-Iraqi in the Arabic interface, else English. */
export function intlLocale(): string {
  return currentLocale() === 'ar' ? 'ar-IQ' : 'en';
}

export function formatCount(n: number): string {
  return new Intl.NumberFormat(intlLocale()).format(n);
}

/** A follow-up window the triage settings accept: a whole number of hours from 0 to 720. */
export function validHours(h: unknown): h is number {
  return typeof h === 'number' && Number.isInteger(h) && h >= 0 && h <= kMaxFollowupHours;
}

/** The mailbox a panel starts with: the active account, else the first one. */
export function defaultAccountId(): string | null {
  return mail.account?.id ?? mail.accounts[0]?.id ?? null;
}
