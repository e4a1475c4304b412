// The time and recurrence lines of an invitation, in the interface language.

import { dateFormat, localeTag, localize as t } from '../../lib/i18n';
import type { Invite } from '../../lib/stores/mail';

const kDate: Intl.DateTimeFormatOptions = { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' };
const kTime: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' };

// "YYYY-MM-DD" as local midnight.
function localDay(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

/** When the event happens: one date, a date range, or dates with start and end times. */
export function inviteWhen(invite: Invite): string {
  const loc = localeTag();
  const date = (d: Date) => dateFormat(loc, kDate).format(d);
  const time = (d: Date) => dateFormat(loc, kTime).format(d);
  if (invite.isAllDay) {
    const start = invite.startDate ? localDay(invite.startDate) : null;
    if (!start) return '';
    const end = (invite.endDate && localDay(invite.endDate)) || start;
    return end > start ? `${date(start)} – ${date(end)}` : date(start);
  }
  if (invite.startsAt == null) return '';
  const start = new Date(invite.startsAt * 1000);
  const end = new Date((invite.endsAt ?? invite.startsAt) * 1000);
  if (end.getTime() === start.getTime()) return `${date(start)}, ${time(start)}`;
  if (start.toDateString() === end.toDateString()) return `${date(start)}, ${time(start)} – ${time(end)}`;
  return `${date(start)}, ${time(start)} – ${date(end)}, ${time(end)}`;
}

const kRepeats: Record<string, string> = {
  DAILY: 'invite.repeats_daily',
  WEEKLY: 'invite.repeats_weekly',
  MONTHLY: 'invite.repeats_monthly',
  YEARLY: 'invite.repeats_yearly',
};

/** How a recurrence rule repeats; any interval but 1 is just "Recurring event". */
export function recurrenceText(rrule: string): string {
  const parts = new Map<string, string>();
  for (const pair of rrule.split(';')) {
    const eq = pair.indexOf('=');
    if (eq > 0) parts.set(pair.slice(0, eq).trim().toUpperCase(), pair.slice(eq + 1).trim());
  }
  const interval = parts.get('INTERVAL');
  if (interval !== undefined && interval !== '1') return t('invite.recurring');
  const key = kRepeats[(parts.get('FREQ') ?? '').toUpperCase()];
  return t(key ?? 'invite.recurring');
}
