import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import ThreadList from './ThreadList.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { account, bootMail, convRows, folder, withAiKey } from '../../test/mail-fixtures';
import { kPageSize, mail } from '../../lib/stores/mail';
import { ui } from '../../lib/stores/ui';
import { setLocale } from '../../lib/i18n';
import { directionsOf } from '../../test/queries';
import { insightMatches } from './insight';
import { aiKeys } from '../../lib/stores/aikeys';
import { handleMainKey } from '../palette/keys';

describe('insightMatches', () => {
  const reply = { category: 'reply', overdue: true };
  it.each([
    ['reply', reply, false, true],
    ['reply', reply, true, false],
    ['overdue', reply, false, true],
    ['overdue', reply, true, false],
    ['overdue', { category: 'action', overdue: true }, true, true],
    ['replied', reply, true, true],
    ['replied', null, true, true],
    ['action', null, false, false],
    ['urgent', { category: 'review', priority: 'urgent' }, false, true],
    ['review', { category: 'review', priority: 'urgent' }, false, true],
  ])('%s with %j (replied %s) is %s', (filter, insight, replied, expected) => {
    expect(insightMatches(filter, insight, replied)).toBe(expected);
  });
});

describe('ThreadList', () => {
  let shell: FakeShell;

  beforeAll(() => setLocale('en'));
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => {
    cleanup();
    mail.stop();
    ui.closeMove();
    shell.uninstall();
  });

  const rowsShown = (container: HTMLElement) => [...container.querySelectorAll('.row .from')].map((e) => e.textContent);

  it.each([
    { name: 'an empty folder', sync: 'idle', filter: null, text: 'No messages here' },
    { name: 'an empty folder while syncing', sync: 'syncing', filter: null, text: 'Syncing…' },
    {
      name: 'no unread rows under the unread filter',
      sync: 'idle',
      filter: 'Unread',
      text: 'No messages in this filter',
    },
  ])('shows the note for $name', async ({ sync, filter, text }) => {
    await bootMail(shell, filter ? convRows(2) : []);
    shell.push({ event: 'sync:status', payload: { accountId: 'a', state: sync, message: null } });
    render(ThreadList);
    if (filter) await fireEvent.click(screen.getByRole('button', { name: filter }));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('sender, subject and preview of a row each show in their own direction in the Arabic interface', async () => {
    await setLocale('ar');
    try {
      await bootMail(shell, convRows(1));
      render(ThreadList);
      expect(directionsOf(['Sender 1', 'subject 1', 'snippet 1'])).toEqual({
        'Sender 1': 'auto',
        'subject 1': 'auto',
        'snippet 1': 'auto',
      });
    } finally {
      await setLocale('en');
    }
  });

  it('a failed load offers a retry that reloads folders and rows', async () => {
    shell.answer('list_threads', { err: { code: 'db', message: 'locked' } });
    await bootMail(shell, []);
    shell.answer('list_threads', { err: { code: 'db', message: 'locked' } });
    await mail.selectFolder(10);
    render(ThreadList);
    shell.answer('list_threads', { ok: convRows(1) });
    await fireEvent.click(screen.getByRole('button', { name: 'Couldn’t load — retry' }));
    await settle();
    expect(screen.getByText('Sender 1')).toBeTruthy();
  });

  it('asks insights and reply marks by insight key and filters by them', async () => {
    const rows = convRows(3);
    rows[1].latestMessageId = null;
    await bootMail(shell, rows);
    shell.answer('tavrin_insights', {
      ok: { '1001': { category: 'reply', overdue: true }, '1003': { category: 'action' } },
    });
    shell.answer('tavrin_replied', { ok: [1001] });
    const { container } = render(ThreadList);
    await settle();
    expect(shell.callsOf('tavrin_insights').at(-1)!.args).toEqual({ ids: [1001, -2, 1003], folderId: 10 });
    expect(shell.callsOf('tavrin_replied').at(-1)!.args).toEqual({ ids: [1001, -2, 1003] });

    const first = container.querySelector('.row')!;
    expect(first.textContent).toContain('Replied');
    expect(first.textContent).not.toContain('Needs reply');
    expect(first.textContent).not.toContain('Overdue');

    const select = screen.getByRole('combobox', { name: 'Filter by category or status' });
    const pick = async (value: string) => {
      (select as HTMLSelectElement).value = value;
      await fireEvent.change(select);
    };
    await pick('replied');
    expect(rowsShown(container)).toEqual(['Sender 1']);
    await pick('reply');
    expect(rowsShown(container)).toEqual([]);
    await pick('action');
    expect(rowsShown(container)).toEqual(['Sender 3']);
    await pick('');
    expect(rowsShown(container)).toEqual(['Sender 1', 'Sender 2', 'Sender 3']);
  });

  it('clicking a row opens it; shift-clicking a check box ticks the range and shows the selection bar', async () => {
    await bootMail(shell, convRows(6));
    const { container } = render(ThreadList);
    await fireEvent.click(screen.getByText('Sender 2'));
    expect(mail.selectedThreadId).toBe(2);
    expect(mail.selectedMessageId).toBeNull();

    const boxes = () => screen.getAllByRole('checkbox', { name: 'Select message' });
    await fireEvent.click(boxes()[5]);
    await fireEvent.click(boxes()[1]);
    await fireEvent.click(boxes()[3], { shiftKey: true });
    expect(mail.selectedRows.map((r) => r.id)).toEqual([2, 3, 4, 6]);
    expect(screen.getByText('4 selected')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Unread' })).toBeNull();
    expect(container.querySelector<HTMLElement>('.filters')?.style.visibility).toBe('hidden');

    await fireEvent.click(screen.getByRole('button', { name: 'Mark unread' }));
    expect(shell.callsOf('thread_message_ids_bulk')).toHaveLength(1);
  });

  it('asks insights of rows changed in place never again, and of a next page only for its own rows', async () => {
    await bootMail(shell, convRows(kPageSize));
    render(ThreadList);
    await settle();
    const asked = () => shell.callsOf('tavrin_insights').map((c) => (c.args.ids as number[]).length);
    const replied = () => shell.callsOf('tavrin_replied').map((c) => (c.args.ids as number[]).length);
    expect(asked()).toEqual([kPageSize]);

    mail.patchRows([5], { isRead: false });
    mail.toggleRow(7);
    await settle();
    expect(asked()).toEqual([kPageSize]);

    shell.answer('list_threads', { ok: convRows(3, kPageSize + 1) });
    await mail.loadMoreThreads();
    await settle();
    expect(asked()).toEqual([kPageSize, 3]);
    expect(replied()).toEqual([kPageSize, 3]);

    shell.answer('list_threads', { ok: convRows(kPageSize + 3) });
    shell.push({ event: 'mail:updated', payload: { folderId: 10 } });
    await settle();
    expect(asked().at(-1)).toBe(kPageSize + 3);
  });

  it('adds the insights of a next page to those of the rows before', async () => {
    await bootMail(shell, convRows(2));
    shell.answer('tavrin_insights', (args) => ({
      ok: Object.fromEntries((args.ids as number[]).map((k) => [k, { category: 'action' }])),
    }));
    const { container } = render(ThreadList);
    await settle();
    shell.answer('list_threads', { ok: convRows(1, 3) });
    await mail.loadMoreThreads();
    await settle();
    const select = screen.getByRole('combobox', { name: 'Filter by category or status' }) as HTMLSelectElement;
    select.value = 'action';
    await fireEvent.change(select);
    expect(rowsShown(container)).toEqual(['Sender 1', 'Sender 2', 'Sender 3']);
  });

  describe('under a filter, keys and ticks go by the rows shown', () => {
    // Rows 2 and 5 of six are unread: the Unread filter shows those two.
    async function unreadShown() {
      const rows = convRows(6);
      rows[1].isRead = false;
      rows[4].isRead = false;
      await bootMail(shell, rows);
      render(ThreadList);
      await fireEvent.click(screen.getByRole('button', { name: 'Unread' }));
    }
    const press = (code: string, init: KeyboardEventInit = {}) =>
      handleMainKey(new KeyboardEvent('keydown', { code, key: code.slice(3).toLowerCase(), ...init }), {
        inlineDraftOpen: () => false,
      });
    const boxes = () => screen.getAllByRole('checkbox', { name: 'Select message' });

    it('a shift-click ticks the rows shown between, none hidden by the filter', async () => {
      await unreadShown();
      await fireEvent.click(boxes()[0]);
      await fireEvent.click(boxes()[1], { shiftKey: true });
      expect(mail.selectedRows.map((r) => r.id)).toEqual([2, 5]);
    });

    it('Ctrl+A ticks the rows shown', async () => {
      await unreadShown();
      press('KeyA', { ctrlKey: true });
      expect(mail.selectedRows.map((r) => r.id)).toEqual([2, 5]);
    });

    it('"Select all" ticks the rows shown, and is offered no more once they are ticked', async () => {
      await unreadShown();
      await fireEvent.click(boxes()[0]);
      await fireEvent.click(screen.getByRole('button', { name: 'Select all' }));
      expect(mail.selectedRows.map((r) => r.id)).toEqual([2, 5]);
      expect(screen.queryByRole('button', { name: 'Select all' })).toBeNull();
    });

    it.each([
      { from: null, code: 'KeyJ', opens: 2 },
      { from: 2, code: 'KeyJ', opens: 5 },
      { from: 5, code: 'KeyK', opens: 2 },
    ])('$code from row $from opens row $opens', async ({ from, code, opens }) => {
      await unreadShown();
      mail.selectedThreadId = from;
      press(code);
      expect(mail.selectedThreadId).toBe(opens);
    });
  });

  it('a row opened by J far below the rows drawn is scrolled into them', async () => {
    await bootMail(shell, convRows(kPageSize));
    const { container } = render(ThreadList);
    for (let i = 0; i < 40; i++) {
      handleMainKey(new KeyboardEvent('keydown', { code: 'KeyJ', key: 'j' }), { inlineDraftOpen: () => false });
    }
    await settle();
    expect(mail.selectedThreadId).toBe(40);
    expect(container.querySelector('.row.open .from')?.textContent).toBe('Sender 40');
  });

  it('the move button is disabled while ticked rows span accounts', async () => {
    const rows = [...convRows(1, 1, 'a'), ...convRows(1, 2, 'b')];
    await bootMail(shell, rows, {
      accounts: [account('a'), account('b')],
      folders: [folder(-1, 'inbox', 'Inbox', '*')],
      settings: { active_account: '*' },
    });
    render(ThreadList);
    mail.selectAllLoaded();
    await settle();
    const move = screen.getByRole('button', { name: 'Move to folder' }) as HTMLButtonElement;
    expect(move.disabled).toBe(true);
    expect(move.title).toBe('Move works within one mailbox');
  });

  it.each([
    { loaded: 99, offered: false },
    { loaded: 100, offered: true },
  ])('with $loaded rows loaded, loading older is offered: $offered', async ({ loaded, offered }) => {
    await bootMail(shell, convRows(loaded));
    render(ThreadList);
    await fireEvent.click(screen.getByRole('button', { name: 'Unread' }));
    const button = screen.queryByRole('button', { name: 'Load older messages' });
    expect(!!button).toBe(offered);
    const rows = document.querySelector('.rows')!;
    Object.defineProperties(rows, { scrollHeight: { value: 500 }, clientHeight: { value: 400 } });
    await fireEvent.scroll(rows);
    await settle();
    expect(shell.callsOf('list_threads').filter((c) => c.args.offset !== 0)).toHaveLength(offered ? 1 : 0);
  });

  it('the header shows the folder, its unread count and the editor of a user folder, without the INBOX above it', async () => {
    const projects = { ...folder(11, null, 'INBOX.Projects'), unreadCount: 2, delimiter: '.' };
    await bootMail(shell, convRows(1), { folders: [folder(10, 'inbox', 'INBOX'), projects] });
    await mail.selectFolder(11);
    render(ThreadList);
    expect(screen.getByRole('heading').textContent).toBe('Projects');
    expect(screen.getByText('2 unread')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Rename or delete' }));
    expect(ui.folderEditor).toEqual({ id: 11, name: 'Projects' });
    ui.closeFolderEditor();
  });

  it('the recap chip opens the recap, or asks again for the window of a popped-out one', async () => {
    await bootMail(shell, convRows(2), { folders: [{ ...folder(10, 'inbox', 'INBOX'), unreadCount: 3 }] });
    const sessions = await withAiKey(shell);
    mail.selectedThreadId = 2;
    render(ThreadList, { sessions });
    await fireEvent.click(screen.getByRole('button', { name: '✦ AI Recap' }));
    expect(ui.recapOpen).toBe(true);
    expect(mail.selectedThreadId).toBeNull();
    ui.closeRecap();

    const recap = sessions.startRecap(10);
    await sessions.detach(recap);
    shell.calls = [];
    await fireEvent.click(screen.getByRole('button', { name: '✦ AI Recap' }));
    expect(shell.callsOf('open_ai_window')).toHaveLength(1);
    expect(ui.recapOpen).toBe(false);
    aiKeys.reset();
  });
});
