// The triage insight as the insight commands answer it.

import type { Insight } from '../../lib/stores/mail';

export interface FullInsight extends Insight {
  category: string;
  summaryAr: string;
  summaryOriginal: string;
  requiredAction: string;
  due: string;
  evidence: string;
  priority: string;
  deadlineAt: number | null;
  followupAt: number | null;
  deadlineSource: 'explicit' | 'policy' | null;
  overdue: boolean;
}

/** The deadline, else the reply follow-up instant. */
export function deadlineInstant(i: Insight): number | null {
  return i.deadlineAt ?? i.followupAt ?? null;
}

/** Events after which the insight views reload, besides their 30 s interval. */
export const kRefreshEvents = ['tavrin:changed', 'mail:updated'];
export const kRefreshEveryMs = 30_000;
