import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import InsightCard from './InsightCard.svelte';
import WorkOverview from './WorkOverview.svelte';
import type { FullInsight } from './types';
import { setLocale } from '../../lib/i18n';
import { mail, type ThreadRow } from '../../lib/stores/mail';
import { FakeShell, settle } from '../../test/fake-shell';
import { bootMail, convRows } from '../../test/mail-fixtures';
import { button, getNamed, queryNamed, roleText } from '../../test/queries';

function insightOf(fields: Partial<FullInsight> = {}): FullInsight {
  return {
    category: 'reply',
    summaryAr: 'ملخص',
    summaryOriginal: 'Summary',
    requiredAction: 'Sign the contract',
    due: '',
    evidence: '',
    priority: 'normal',
    deadlineAt: null,
    followupAt: null,
    deadlineSource: null,
    overdue: false,
    ...fields,
  };
}

let shell: FakeShell;
beforeAll(() => setLocale('en'));
beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => {
  cleanup();
  shell.uninstall();
});

const text = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();

describe('InsightCard', () => {
  it('without an insight shows only the heading and actions until Summarize fills it in', async () => {
    shell.answer('tavrin_insights', { ok: {} });
    shell.answer('analyze_post', { ok: insightOf({ evidence: 'please sign by Friday' }) });
    const { container } = render(InsightCard, { messageId: 42, replied: false });
    await settle();
    expect(shell.callsOf('tavrin_insights').map((c) => c.args)).toEqual([{ ids: [42], folderId: null }]);
    expect(container.querySelector('.details')).toBeNull();
    await fireEvent.click(button('Summarize'));
    await settle();
    expect(shell.callsOf('analyze_post').map((c) => c.args)).toEqual([{ messageId: 42 }]);
    expect(container.querySelector('.summary')!.textContent).toBe('ملخص');
    await fireEvent.click(button('Original language'));
    expect(container.querySelector('.summary')!.textContent).toBe('Summary');
    expect(container.querySelector('blockquote')!.textContent).toBe('please sign by Friday');
    expect(getNamed<HTMLSelectElement>('select', 'Message category').value).toBe('reply');
  });

  it.each([
    ['a policy reply window', { followupAt: 1_700_000_000, deadlineSource: 'policy' as const }, /^Reply window/],
    [
      'a stated deadline',
      { due: '2026-03-01', deadlineAt: 1_772_323_200, deadlineSource: 'explicit' as const },
      /^Stated deadline\s*2026-03-01$/,
    ],
  ])('%s', async (_, fields, expected) => {
    shell.answer('tavrin_insights', { ok: { 42: insightOf({ requiredAction: '', ...fields }) } });
    const { container } = render(InsightCard, { messageId: 42, replied: false });
    await settle();
    expect(text(container.querySelector('dl')!)).toMatch(expected);
  });

  // The analysis leaves `due` empty when the message states no deadline: the action stands alone,
  // with no date made up from a missing instant.
  it.each([
    ['an empty due text', { due: '' }],
    ['a blank due text', { due: '  ' }],
    ['no due member', { due: undefined as unknown as string }],
  ])('an action with %s shows no deadline', async (_, fields) => {
    shell.answer('tavrin_insights', { ok: { 42: insightOf({ category: 'action', ...fields }) } });
    const { container } = render(InsightCard, { messageId: 42, replied: false });
    await settle();
    expect(text(container.querySelector('dl')!)).toBe('Action Sign the contract');
  });

  it.each([
    [false, 'Needs reply', ['Overdue']],
    [true, 'Reply completed', []],
  ])('replied %s: reply option reads "%s", badges %o', async (replied, option, badges) => {
    shell.answer('tavrin_insights', { ok: { 42: insightOf({ overdue: true }) } });
    const { container } = render(InsightCard, { messageId: 42, replied });
    await settle();
    expect(getNamed('option', option)).toBeTruthy();
    expect([...container.querySelectorAll('header .flag')].map((b) => b.textContent)).toEqual(badges);
  });

  it('drafts a reply above the quoted original and opens it in a compose window', async () => {
    shell.answer('tavrin_insights', { ok: {} });
    shell.answer('tavrin_reply', { ok: '  Signed and attached.  ' });
    shell.answer('get_reply_template', {
      ok: {
        id: 9,
        accountId: 'a1',
        replyToMessageId: 42,
        mode: 'reply',
        to: 'x@y',
        cc: '',
        bcc: '',
        subject: 'Re: Contract',
        body: '\n\nOn Mon, X wrote:\n> sign',
        originMessageId: 42,
      },
    });
    render(InsightCard, { messageId: 42, replied: false });
    const toggle = button('Suggest reply');
    await fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    await fireEvent.submit(getNamed('input', 'Reply instructions').closest('form')!);
    await settle();
    expect(shell.callsOf('tavrin_reply')[0].args).toEqual({ messageId: 42, direction: '' });
    expect(shell.callsOf('get_reply_template')[0].args).toEqual({ messageId: 42, mode: 'reply' });
    expect((shell.callsOf('update_draft')[0].args.draft as { body: string }).body).toBe(
      'Signed and attached.\n\nOn Mon, X wrote:\n> sign',
    );
    expect(shell.callsOf('open_compose_window')[0].args).toEqual({ draftId: 9 });
    expect(queryNamed('input', 'Reply instructions')).toBeNull();
  });

  it('shows a failed category change and keeps the insight', async () => {
    shell.answer('tavrin_insights', { ok: { 42: insightOf() } });
    shell.answer('tavrin_category', { err: { code: 'tavrin', message: 'Message not found' } });
    const { container } = render(InsightCard, { messageId: 42, replied: false });
    await settle();
    await fireEvent.change(getNamed('select', 'Message category'), { target: { value: 'waiting' } });
    await settle();
    expect(roleText('alert')).toBe('Message not found');
    expect(getNamed<HTMLSelectElement>('select', 'Message category').value).toBe('reply');
    expect(container.querySelector('.summary')!.textContent).toBe('ملخص');
  });

  it('a failed analysis stays shown until an analysis succeeds, here or in the background', async () => {
    const invalid = { err: { code: 'tavrin', message: 'The AI provider returned an invalid message analysis' } };
    shell.answer('tavrin_insights', { ok: {} });
    shell.answer('analyze_post', invalid);
    const { container } = render(InsightCard, { messageId: 42, replied: false });
    await settle();
    await fireEvent.click(button('Summarize'));
    await settle();
    expect(roleText('alert')).toBe('The AI provider returned an invalid message analysis');
    // A refresh that brings no analysis changes nothing.
    shell.push({ event: 'tavrin:changed' });
    await settle();
    expect(roleText('alert')).toBe('The AI provider returned an invalid message analysis');
    // The triage worker analyses the message after all.
    shell.answer('tavrin_insights', { ok: { 42: insightOf() } });
    shell.push({ event: 'tavrin:changed' });
    await settle();
    expect(container.querySelector('.summary')!.textContent).toBe('ملخص');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a failed category change is not cleared by a refresh', async () => {
    shell.answer('tavrin_insights', { ok: {} });
    shell.answer('tavrin_category', { err: { code: 'tavrin', message: 'Message not found' } });
    render(InsightCard, { messageId: 42, replied: false });
    await settle();
    await fireEvent.change(getNamed('select', 'Message category'), { target: { value: 'waiting' } });
    await settle();
    shell.answer('tavrin_insights', { ok: { 42: insightOf() } });
    shell.push({ event: 'tavrin:changed' });
    await settle();
    expect(roleText('alert')).toBe('Message not found');
  });

  it('reloads on tavrin:changed and stops listening once gone', async () => {
    shell.answer('tavrin_insights', { ok: {} });
    const { unmount } = render(InsightCard, { messageId: 42, replied: false });
    await settle();
    shell.push({ event: 'tavrin:changed' });
    await settle();
    expect(shell.callsOf('tavrin_insights')).toHaveLength(2);
    unmount();
    shell.push({ event: 'mail:updated', payload: {} });
    await settle();
    expect(shell.callsOf('tavrin_insights')).toHaveLength(2);
  });
});

describe('WorkOverview', () => {
  const row = (n: number): ThreadRow => ({
    id: n,
    messageId: 100 + n,
    latestMessageId: 100 + n,
    accountId: 'a1',
    fromName: 'x',
    fromAddr: 'x@y',
    subject: `Row ${n}`,
    snippet: '',
    date: 1_700_000_000 + n,
    isRead: true,
    isStarred: false,
    hasAttachments: false,
    messageCount: 1,
  });

  it('counts the rows and lists at most six that need attention, overdue first', async () => {
    const rows = Array.from({ length: 20 }, (_, i) => row(i + 1));
    shell.answer('get_settings', { ok: { group_threads: 'off' } });
    shell.answer('list_accounts', { ok: [{ id: 'a1', email: 'me@x.io', displayName: null, provider: 'custom' }] });
    shell.answer('list_folders', {
      ok: [{ id: 1, accountId: 'a1', role: 'inbox', displayName: 'Inbox', unreadCount: 0, delimiter: '/' }],
    });
    shell.answer('list_messages', { ok: rows });
    const map: Record<number, FullInsight> = {};
    for (const r of rows)
      map[r.messageId!] = insightOf({ category: r.id % 2 ? 'action' : 'reply', deadlineAt: 2_000_000_000 - r.id });
    map[103] = insightOf({ category: 'action', overdue: true });
    map[110] = insightOf({ category: 'reply', priority: 'urgent' });
    map[120] = insightOf({ category: 'waiting' });
    shell.answer('tavrin_insights', { ok: map });
    shell.answer('tavrin_replied', { ok: [102] });
    await mail.boot();
    await vi.waitFor(() => expect(mail.threads).toHaveLength(20));

    const { container } = render(WorkOverview);
    await settle();
    const ids = shell.callsOf('tavrin_insights').at(-1)!.args;
    expect(ids).toEqual({ ids: rows.map((r) => r.messageId), folderId: 1 });
    expect([...container.querySelectorAll('.counters li')].map(text)).toEqual([
      '1 Urgent',
      '1 Overdue',
      '8 Needs reply',
      '1 Waiting',
      '10 Action needed',
      '1 Replied',
    ]);
    // Overdue, urgent, then the earliest deadlines (the highest row numbers here).
    expect([...container.querySelectorAll('.rows .subject')].map((s) => s.textContent)).toEqual([
      'Row 3',
      'Row 10',
      'Row 19',
      'Row 18',
      'Row 17',
      'Row 16',
    ]);
    await fireEvent.click(screen.getByText('Row 10'));
    expect([mail.selectedThreadId, mail.selectedMessageId]).toEqual([10, 110]);
  });

  it('asks again for new rows or a refresh, not for rows changed in place', async () => {
    await bootMail(shell, convRows(50));
    render(WorkOverview);
    await settle();
    const asked = () => [shell.callsOf('tavrin_insights').length, shell.callsOf('tavrin_replied').length];
    expect(asked()).toEqual([1, 1]);

    mail.patchRows([7], { isRead: false });
    mail.patchThreadRow(8, { isStarred: true });
    await settle();
    expect(asked()).toEqual([1, 1]);

    shell.answer('list_threads', { ok: convRows(3, 51) });
    await mail.loadMoreThreads();
    await settle();
    expect(asked()).toEqual([2, 2]);

    shell.push({ event: 'tavrin:changed', payload: null });
    await settle();
    expect(asked()).toEqual([3, 3]);
  });
});
