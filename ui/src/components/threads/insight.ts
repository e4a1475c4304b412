// Insight filters and labels of the thread list, shared with the insight card and work overview.

import { byLocale } from '../../lib/i18n';
import type { Insight, ThreadRow } from '../../lib/stores/mail';

/** The five triage categories, in the order the filters list them. */
export const kInsightCategories = ['reply', 'action', 'waiting', 'information', 'review'] as const;

/** The eight insight filters of the list, in order. */
export const kInsightFilters = ['urgent', 'overdue', 'replied', ...kInsightCategories] as const;
export type InsightFilter = (typeof kInsightFilters)[number];

const kLabels: Record<InsightFilter, [string, string]> = {
  urgent: ['عاجل', 'Urgent'],
  overdue: ['متأخر علينا', 'Overdue'],
  replied: ['تم الرد', 'Replied'],
  reply: ['يحتاج رد', 'Needs reply'],
  action: ['يحتاج إجراء', 'Action needed'],
  waiting: ['بانتظار طرف آخر', 'Waiting'],
  information: ['للعلم', 'For information'],
  review: ['يحتاج مراجعة', 'Needs review'],
};

/** The label of a filter or category in the interface language; an unknown value as it is. */
export function insightLabel(value: string): string {
  const pair = kLabels[value as InsightFilter];
  return pair ? byLocale(pair[0], pair[1]) : value;
}

/**
 * Whether a row's insight matches a filter. A reply that was sent takes the message out of
 * "Needs reply" and "Overdue"; a row without an insight matches only "Replied".
 */
export function insightMatches(filter: string, insight: Insight | null | undefined, replied: boolean): boolean {
  if (filter === 'replied') return replied;
  if (!insight) return false;
  if (filter === 'urgent') return insight.priority === 'urgent';
  if (filter === 'overdue') return insight.overdue === true && !(insight.category === 'reply' && replied);
  if (filter === 'reply' && replied) return false;
  return insight.category === filter;
}

/** The key insights are stored under: the message, else the latest message, else -conversation. */
export function insightKey(row: ThreadRow): number {
  return row.messageId ?? row.latestMessageId ?? -row.id;
}
