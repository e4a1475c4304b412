// Dates and sizes as the mail screens show them, in the interface language.

import { dateFormat, localeTag } from '../../lib/i18n';

const kDayMs = 86_400_000;

/**
 * A row's date: the time when it falls on today's calendar date, the short weekday when it is
 * less than a week old, else the short month and day.
 */
export function rowDate(unixSeconds: number, now = new Date()): string {
  const d = new Date(unixSeconds * 1000);
  const loc = localeTag();
  if (d.toDateString() === now.toDateString()) {
    return dateFormat(loc, { hour: 'numeric', minute: '2-digit' }).format(d);
  }
  if (now.getTime() - d.getTime() < 7 * kDayMs) return dateFormat(loc, { weekday: 'short' }).format(d);
  return dateFormat(loc, { month: 'short', day: 'numeric' }).format(d);
}

/** A message's date in the reading pane: short month, day, hour and minutes. */
export function messageDate(unixSeconds: number): string {
  return dateFormat(localeTag(), { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }).format(
    new Date(unixSeconds * 1000),
  );
}

/** An attachment's size: bytes below 1 KiB, whole KB below 1 MiB, else MB with one decimal. */
export function fileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}
