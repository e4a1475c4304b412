// Fixed values of the workspace dialog.

import { byLocale } from '../../lib/i18n';

export type WorkspaceTab = 'chatgpt' | 'triage' | 'style' | 'activity' | 'backup' | 'mail' | 'updates' | 'about';

/** The ChatGPT page where the user manages the plan's usage. */
export const kChatgptUsageUrl = 'https://chatgpt.com/#settings';
export const kMinPassphrase = 12;
export const kStyleMax = 4000;

const kActivity: Record<string, [string, string]> = {
  analyzed: ['تم تحليل رسالة', 'Message analyzed'],
  categorized: ['تم تغيير التصنيف', 'Category changed'],
  reply_prepared: ['تم تجهيز رد', 'Reply prepared'],
  draft_saved: ['حُفظت المسودة على خادم البريد', 'Saved to mail server'],
  send_queued: ['أُضيفت الرسالة لطابور الإرسال', 'Added to send queue'],
  sent: ['قبل خادم البريد الرسالة', 'Accepted by mail server'],
};

/** The label of an activity kind; an unknown kind is shown as it is. */
export function activityLabel(kind: string): string {
  const pair = kActivity[kind];
  return pair ? byLocale(pair[0], pair[1]) : kind;
}
