import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import InviteCard from './InviteCard.svelte';
import { inviteWhen, recurrenceText } from './invite-text';
import { setLocale } from '../../lib/i18n';
import type { Invite } from '../../lib/stores/mail';

const invite = (fields: Partial<Invite> = {}): Invite => ({
  method: 'request',
  summary: 'Planning',
  location: null,
  organizerName: null,
  organizerEmail: null,
  startsAt: null,
  endsAt: null,
  isAllDay: false,
  startDate: null,
  endDate: null,
  rrule: null,
  attendeeCount: 1,
  myResponse: null,
  replyAttendee: null,
  replyPartstat: null,
  canRsvp: true,
  ...fields,
});

// Local times, so the expectations hold in any time zone.
const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime() / 1000;

beforeAll(() => setLocale('en'));
afterEach(cleanup);

describe('invitation texts', () => {
  it.each([
    {
      name: 'all day, one day',
      i: { isAllDay: true, startDate: '2026-03-02', endDate: '2026-03-02' },
      text: 'Mon, Mar 2, 2026',
    },
    { name: 'all day, no end', i: { isAllDay: true, startDate: '2026-03-02' }, text: 'Mon, Mar 2, 2026' },
    {
      name: 'all day, three days',
      i: { isAllDay: true, startDate: '2026-03-02', endDate: '2026-03-04' },
      text: 'Mon, Mar 2, 2026 – Wed, Mar 4, 2026',
    },
    { name: 'all day without a date', i: { isAllDay: true }, text: '' },
    { name: 'an instant', i: { startsAt: at(2026, 3, 2, 10) }, text: 'Mon, Mar 2, 2026, 10:00 AM' },
    {
      name: 'one day',
      i: { startsAt: at(2026, 3, 2, 10), endsAt: at(2026, 3, 2, 11) },
      text: 'Mon, Mar 2, 2026, 10:00 AM – 11:00 AM',
    },
    {
      name: 'over two days',
      i: { startsAt: at(2026, 3, 2, 22), endsAt: at(2026, 3, 3, 1, 30) },
      text: 'Mon, Mar 2, 2026, 10:00 PM – Tue, Mar 3, 2026, 01:30 AM',
    },
  ])('when: $name', ({ i, text }) => {
    expect(inviteWhen(invite(i)).replace(/\u202f/g, ' ')).toBe(text);
  });

  it.each([
    ['FREQ=WEEKLY', 'Repeats weekly'],
    ['freq=daily;INTERVAL=1', 'Repeats daily'],
    ['FREQ=WEEKLY;INTERVAL=2;BYDAY=MO', 'Recurring event'],
    ['FREQ=MONTHLY', 'Repeats monthly'],
    ['FREQ=YEARLY', 'Repeats yearly'],
    ['FREQ=HOURLY', 'Recurring event'],
  ])('recurrence %s → %s', (rule, text) => {
    expect(recurrenceText(rule)).toBe(text);
  });
});

describe('InviteCard', () => {
  const noop = () => Promise.resolve(null);

  it('a request shows its details, answers and the calendar button', () => {
    render(InviteCard, {
      invite: invite({
        location: 'https://meet.example/abc',
        organizerName: 'Dana',
        organizerEmail: 'dana@example.org',
        attendeeCount: 4,
        myResponse: 'accepted',
      }),
      onrsvp: noop,
      onaddtocalendar: noop,
    });
    expect(screen.getByText('You accepted ✓')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'https://meet.example/abc' })).toBeTruthy();
    expect(screen.getByText('Dana <dana@example.org>')).toBeTruthy();
    expect(screen.getByText('4 guests')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Yes' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Add to calendar' })).toBeTruthy();
  });

  it('a cancellation shows the pill and a struck time, with no answers or calendar button', () => {
    const { container } = render(InviteCard, {
      invite: invite({ method: 'cancel', startsAt: at(2026, 3, 2, 10), location: 'Room 4' }),
      onrsvp: noop,
      onaddtocalendar: noop,
    });
    expect(screen.getByText('Cancelled')).toBeTruthy();
    expect(container.querySelector('.invite-card.cancelled .when')).toBeTruthy();
    expect(screen.getByText('Room 4').tagName).not.toBe('BUTTON');
    expect(screen.queryAllByRole('button')).toHaveLength(0);
  });

  it.each([
    ['TENTATIVE', 'dana@example.org might attend'],
    ['accepted', 'dana@example.org accepted this invitation'],
    ['DELEGATED', 'dana@example.org responded to this invitation'],
  ])('an answer with %s says %s and offers no buttons', (partstat, text) => {
    render(InviteCard, {
      invite: invite({ method: 'reply', replyAttendee: 'dana@example.org', replyPartstat: partstat }),
      onrsvp: noop,
      onaddtocalendar: noop,
    });
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryAllByRole('button')).toHaveLength(0);
  });

  it('without RSVP rights only the calendar button remains', () => {
    render(InviteCard, { invite: invite({ canRsvp: false }), onrsvp: noop, onaddtocalendar: noop });
    expect(screen.queryByText('Going?')).toBeNull();
    expect(screen.getAllByRole('button').map((b) => b.textContent!.trim())).toEqual(['Add to calendar']);
  });

  it('an answer shows at once, and a failed one goes back with the failure text', async () => {
    let fail!: (e: unknown) => void;
    const onrsvp = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    render(InviteCard, { invite: invite({ myResponse: 'tentative' }), onrsvp, onaddtocalendar: noop });
    await fireEvent.click(screen.getByRole('button', { name: 'No' }));
    expect(onrsvp).toHaveBeenCalledWith('declined');
    expect(screen.getByText('You declined')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Yes' }) as HTMLButtonElement).disabled).toBe(true);
    fail({ code: 'mail', message: 'no engine' });
    await vi.waitFor(() => expect(screen.getByText('Maybe going')).toBeTruthy());
    expect(screen.getByRole('alert').textContent).toBe("Couldn't send the response — try again");
    expect((screen.getByRole('button', { name: 'Yes' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('an answer the program refuses goes back and says why', async () => {
    const why = 'invitation organizer is not one valid address: boss@example.org,eve@evil.example';
    const onrsvp = vi.fn(() => Promise.reject({ code: 'invite', message: why }));
    render(InviteCard, { invite: invite(), onrsvp, onaddtocalendar: noop });
    await fireEvent.click(screen.getByRole('button', { name: 'Yes' }));
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe(why));
    expect(screen.getByRole('button', { name: 'Yes' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('a failed calendar hand-off says so', async () => {
    render(InviteCard, { invite: invite(), onrsvp: noop, onaddtocalendar: () => Promise.reject('no handler') });
    await fireEvent.click(screen.getByRole('button', { name: 'Add to calendar' }));
    await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe("Couldn't open the invite"));
  });
});
