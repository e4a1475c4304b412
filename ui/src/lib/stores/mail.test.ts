import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, settle } from '../../test/fake-shell';
import { kAllInboxes, MailStore } from './mail';
import { ui } from './ui';
import { setLocale } from '../i18n';
import type { ThreadRow } from './mail-types';
import { account as acct, convRows, folder } from '../../test/mail-fixtures';

describe('MailStore', () => {
  let shell: FakeShell;
  let store: MailStore;

  beforeEach(() => {
    shell = new FakeShell().install();
    store = new MailStore();
  });
  afterEach(() => {
    store.stop();
    shell.uninstall();
    vi.useRealTimers();
  });

  /** Boots with accounts a (inbox 10, "Projects" 11) and the given rows in the inbox. */
  async function bootOne(rows: ThreadRow[] = convRows(3), settings: Record<string, string> = {}) {
    shell.answer('get_settings', { ok: settings });
    shell.answer('list_accounts', { ok: [acct('a')] });
    shell.answer('list_folders', { ok: [folder(10, 'inbox', 'INBOX'), folder(11, null, 'Projects')] });
    shell.answer('list_threads', { ok: rows });
    await store.boot();
    await settle();
  }

  it('boot asks for the settings and the accounts at once', async () => {
    shell.answer('get_settings', 'pending');
    shell.answer('list_accounts', 'pending');
    void store.boot();
    await settle();
    expect(shell.callsOf('get_settings')).toHaveLength(1);
    expect(shell.callsOf('list_accounts')).toHaveLength(1);
  });

  describe('boot picks the active account', () => {
    it.each([
      { name: 'the stored account', stored: 'b', accounts: ['a', 'b'], active: 'b', unified: false },
      { name: 'all inboxes for several accounts', stored: undefined, accounts: ['a', 'b'], active: '*', unified: true },
      {
        name: 'all inboxes when the stored one is gone',
        stored: 'x',
        accounts: ['a', 'b'],
        active: '*',
        unified: true,
      },
      { name: 'the only account, even when "*" was stored', stored: '*', accounts: ['a'], active: 'a', unified: false },
      { name: 'none without accounts', stored: undefined, accounts: [], active: null, unified: false },
    ])('$name', async ({ stored, accounts, active, unified }) => {
      shell.answer('get_settings', { ok: stored ? { active_account: stored } : {} });
      shell.answer('list_accounts', { ok: accounts.map((id) => acct(id)) });
      shell.answer('list_unified_folders', { ok: [folder(-1, 'inbox', 'Inbox', '*')] });
      shell.answer('list_folders', { ok: [folder(10, 'inbox', 'INBOX')] });
      await store.boot();
      await settle();
      expect(store.booted).toBe(true);
      expect(store.activeAccountId).toBe(active);
      expect(store.unified).toBe(unified);
      expect(shell.callsOf('list_unified_folders')).toHaveLength(unified ? 1 : 0);
      expect(shell.callsOf('take_pending_open')).toHaveLength(active ? 1 : 0);
    });
  });

  it('boot selects the inbox, loads its first page and reads the grouping setting', async () => {
    await bootOne(convRows(3), { group_threads: 'off' });
    expect(store.selectedFolderId).toBe(10);
    expect(store.groupThreads).toBe(false);
    expect(shell.callsOf('list_messages')[0].args).toEqual({ folderId: 10, offset: 0, limit: 100 });
    expect(store.threadsLoading).toBe(false);
  });

  it('boot opens the pending target in its folder', async () => {
    shell.answer('take_pending_open', { ok: { folderId: 11, threadId: 7, messageId: 70 } });
    await bootOne();
    expect(store.selectedFolderId).toBe(11);
    expect(store.selectedThreadId).toBe(7);
    expect(store.selectedMessageId).toBeNull();
  });

  it('a failed list load marks loadFailed, logs it and empties a newly selected folder', async () => {
    await bootOne();
    shell.answer('list_threads', { err: { code: 'db', message: 'database error: locked' } });
    await store.selectFolder(11);
    expect(store.loadFailed).toBe(true);
    expect(store.threads).toEqual([]);
    expect(shell.callsOf('log_frontend_error').at(-1)!.args.message).toBe('mail.load: database error: locked');
    shell.answer('list_threads', { ok: convRows(2) });
    await store.retryLoad();
    expect(store.loadFailed).toBe(false);
    expect(store.threads).toHaveLength(2);
  });

  describe('mail:updated', () => {
    // The rows shown, rounded up to whole pages of 100 and at most 500, read in pages of at most
    // 200 (the most the native side answers); each page of the fake comes full.
    it.each([
      { shown: 1, pages: [[0, 100]] },
      {
        shown: 250,
        pages: [
          [0, 200],
          [200, 100],
        ],
      },
      {
        shown: 700,
        pages: [
          [0, 200],
          [200, 200],
          [400, 100],
        ],
      },
    ])('with $shown rows shown reloads from offset 0 the pages $pages', async ({ shown, pages }) => {
      await bootOne(convRows(shown));
      shell.answer('list_threads', (args) => ({ ok: convRows(args.limit as number, (args.offset as number) + 1) }));
      shell.calls = [];
      shell.push({ event: 'mail:updated', payload: {} });
      await settle();
      expect(shell.callsOf('list_threads').map((c) => c.args)).toEqual(
        pages.map(([offset, limit]) => ({ folderId: 10, offset, limit })),
      );
      expect(shell.callsOf('list_folders')).toHaveLength(1);
    });

    it.each([
      { name: 'the selected folder refreshes the rows', folderId: 10, refresh: 1 },
      { name: 'another folder reloads the folders only', folderId: 11, refresh: 0 },
    ])('naming $name', async ({ folderId, refresh }) => {
      await bootOne();
      shell.calls = [];
      shell.push({ event: 'mail:updated', payload: { folderId } });
      await settle();
      expect(shell.callsOf('list_threads')).toHaveLength(refresh);
      expect(shell.callsOf('list_folders')).toHaveLength(1);
    });
  });

  it('an earlier folder list landing after a later one leaves the later counts', async () => {
    await bootOne();
    const lists = shell.hold('list_folders');
    shell.push({ event: 'mail:updated', payload: { folderId: 11 } });
    shell.push({ event: 'folders:updated', payload: {} });
    expect(lists).toHaveLength(2);
    const withUnread = (n: number) => ({ ok: [{ ...folder(10, 'inbox', 'INBOX'), unreadCount: n }] });
    lists[1](withUnread(5));
    await settle();
    lists[0](withUnread(2));
    await settle();
    expect(store.folders.map((f) => f.unreadCount)).toEqual([5]);
  });

  describe('account list answers landing late', () => {
    it('an earlier list landing after a later one leaves the later list', async () => {
      await bootOne();
      const lists = shell.hold('list_accounts');
      shell.push({ event: 'accounts:updated', payload: {} });
      shell.push({ event: 'accounts:updated', payload: {} });
      lists[1]({ ok: [acct('a', 'new@example.org')] });
      await settle();
      lists[0]({ ok: [acct('a')] });
      await settle();
      expect(store.accounts.map((a) => a.email)).toEqual(['new@example.org']);
    });

    it('a list asked before an account was added is asked again, and keeps the new account', async () => {
      await bootOne();
      const lists = shell.hold('list_accounts');
      shell.push({ event: 'accounts:updated', payload: {} });
      shell.answer('list_unified_folders', { ok: [folder(-1, 'inbox', 'Inbox', '*')] });
      await store.accountAdded(acct('b'));
      lists[0]({ ok: [acct('a')] });
      await settle();
      expect(store.accounts.map((a) => a.id)).toEqual(['a', 'b']);
      expect(lists).toHaveLength(2);
      lists[1]({ ok: [acct('a'), acct('b')] });
      await settle();
      expect(store.accounts.map((a) => a.id)).toEqual(['a', 'b']);
    });
  });

  it('a refresh that overtakes a first page lands, and the loading state still ends', async () => {
    await bootOne(convRows(1));
    const answers: ((rows: ThreadRow[]) => void)[] = [];
    shell.answer('list_threads', () => ({ ok: new Promise((resolve) => answers.push(resolve)) }));
    const first = store.selectFolder(11);
    expect(store.threadsLoading).toBe(true);
    const refresh = store.refreshThreads();
    answers[1](convRows(2, 50));
    answers[0](convRows(1, 90));
    await Promise.all([first, refresh]);
    expect(store.threads.map((r) => r.id)).toEqual([50, 51]);
    expect(store.threadsLoading).toBe(false);
  });

  it('a refresh drops ticks of rows that are gone', async () => {
    await bootOne(convRows(3));
    store.toggleRow(1);
    store.toggleRow(3);
    shell.answer('list_threads', { ok: convRows(2) });
    await store.refreshThreads();
    expect(store.selectedRows.map((r) => r.id)).toEqual([1]);
  });

  it('loading more appends only new rows and drops an answer for a folder no longer shown', async () => {
    await bootOne(convRows(100));
    shell.answer('list_threads', { ok: convRows(5, 99) });
    await store.loadMoreThreads();
    expect(shell.callsOf('list_threads').at(-1)!.args).toEqual({ folderId: 10, offset: 100, limit: 100 });
    expect(store.threads.map((r) => r.id).slice(-4)).toEqual([100, 101, 102, 103]);

    let release!: () => void;
    shell.answer('list_threads', (args) =>
      args.offset === 0 ? { ok: convRows(1, 500) } : { ok: new Promise((r) => (release = () => r(convRows(3, 900)))) },
    );
    const more = store.loadMoreThreads();
    await store.selectFolder(11);
    release();
    await more;
    expect(store.threads.map((r) => r.id)).toEqual([500]);
  });

  it('a refresh asked before a next page lands keeps that page', async () => {
    await bootOne(convRows(100));
    const answers: { args: Record<string, unknown>; resolve: (rows: ThreadRow[]) => void }[] = [];
    shell.answer('list_threads', (args) => ({ ok: new Promise((resolve) => answers.push({ args, resolve })) }));
    const refresh = store.refreshThreads();
    const more = store.loadMoreThreads();
    answers[1].resolve(convRows(100, 101));
    await more;
    expect(store.threads).toHaveLength(200);
    answers[0].resolve(convRows(100));
    await settle();
    // The refresh is asked again for every row now shown, and only that answer lands.
    expect(answers.map((a) => a.args.limit)).toEqual([100, 100, 200]);
    expect(store.threads).toHaveLength(200);
    answers[2].resolve(convRows(200));
    await refresh;
    expect(store.threads.map((r) => r.id)).toEqual(convRows(200).map((r) => r.id));
  });

  describe('a refresh of more rows than one native page holds', () => {
    // A folder of `size` conversations behind a native side that cuts every page to 200 rows.
    function folderOf(size: number) {
      shell.answer('list_threads', (args) => {
        const offset = args.offset as number;
        return { ok: convRows(Math.max(0, Math.min(args.limit as number, 200, size - offset)), offset + 1) };
      });
    }

    it.each([
      { name: 'keeps every row loaded and the open one, in a long folder', size: 10_000, loaded: 300, after: 300 },
      { name: 'keeps the rows loaded past the largest refresh', size: 10_000, loaded: 600, after: 600 },
      { name: 'drops the rows gone from the end of the folder', size: 280, loaded: 300, after: 280 },
    ])('$name', async ({ size, loaded, after }) => {
      await bootOne(convRows(loaded));
      folderOf(size);
      store.selectedThreadId = 250;
      shell.push({ event: 'mail:updated', payload: { folderId: 10 } });
      await settle();
      expect(store.threads.map((r) => r.id)).toEqual(convRows(after).map((r) => r.id));
      expect(store.selectedThread?.id).toBe(250);
    });

    it('a next page after it starts past every row kept', async () => {
      await bootOne(convRows(300));
      folderOf(10_000);
      await store.refreshThreads();
      await store.loadMoreThreads();
      expect(shell.callsOf('list_threads').at(-1)!.args).toEqual({ folderId: 10, offset: 300, limit: 100 });
      expect(store.threads).toHaveLength(400);
    });
  });

  describe('ticks', () => {
    it('a range from the anchor keeps earlier ticks', async () => {
      await bootOne(convRows(8));
      store.toggleRow(7);
      store.toggleRow(2);
      store.toggleRow(5, true);
      expect(store.selectedRows.map((r) => r.id)).toEqual([2, 3, 4, 5, 7]);
      store.toggleRow(5);
      expect(store.isSelected(5)).toBe(false);
      store.selectAllLoaded();
      expect(store.selectionCount).toBe(8);
      store.clearSelection();
      expect(store.selecting).toBe(false);
    });

    it.each([
      { name: 'any unread marks all read', unread: [2], read: true },
      { name: 'all read marks them unread', unread: [], read: false },
    ])('read toggle: $name', async ({ unread, read }) => {
      const rows = convRows(3).map((r) => ({ ...r, messageId: r.id * 10, isRead: !unread.includes(r.id) }));
      await bootOne(rows);
      store.selectAllLoaded();
      await store.applyToSelection('read');
      expect(shell.callsOf('mark_read')[0].args).toEqual({ messageIds: [10, 20, 30], read });
      expect(store.threads.every((r) => r.isRead === read)).toBe(true);
      expect(store.selecting).toBe(false);
      expect(shell.callsOf('thread_message_ids_bulk')).toHaveLength(0);
    });

    it('archiving 1200 conversations asks their ids in chunks of 500 and removes the rows at once', async () => {
      await bootOne(convRows(1200));
      store.selectedThreadId = 3;
      store.selectAllLoaded();
      shell.answer('thread_message_ids_bulk', (args) => ({ ok: (args.threadIds as number[]).map((t) => t * 10) }));
      await store.applyToSelection('archive');
      expect(shell.callsOf('thread_message_ids_bulk').map((c) => (c.args.threadIds as number[]).length)).toEqual([
        500, 500, 200,
      ]);
      expect((shell.callsOf('archive_messages')[0].args.messageIds as number[]).length).toBe(1200);
      expect(store.threads).toEqual([]);
      expect(store.selectedThreadId).toBeNull();
    });

    it.each([
      ['delete', 'delete_messages'],
      ['spam', 'report_spam'],
    ] as const)('%s sends %s with the ticked message ids', async (action, cmd) => {
      await bootOne(convRows(3).map((r) => ({ ...r, messageId: r.id + 40 })));
      store.toggleRow(42);
      await store.applyToSelection(action);
      expect(shell.callsOf(cmd)[0].args).toEqual({ messageIds: [42] });
      expect(store.threads.map((r) => r.id)).toEqual([1, 3]);
    });

    it('a rejected bulk command shows the notice and reloads', async () => {
      await bootOne(convRows(2));
      shell.answer('delete_messages', { err: { code: 'db', message: 'database error' } });
      shell.answer('thread_message_ids_bulk', { ok: [11] });
      store.toggleRow(1);
      await store.applyToSelection('delete');
      expect(store.threads).toHaveLength(1);
      await settle();
      expect(store.opError).not.toBeNull();
      expect(store.threads).toHaveLength(2);
    });

    it('the move picker opens only for rows of one account', async () => {
      const rows = [...convRows(1, 1, 'a'), ...convRows(1, 2, 'b')].map((r) => ({ ...r, messageId: r.id * 10 }));
      await bootOne(rows);
      const open = vi.spyOn(ui, 'openMove');
      store.selectAllLoaded();
      expect(store.selectionSpansAccounts).toBe(true);
      store.openMoveForSelection();
      expect(open).not.toHaveBeenCalled();
      store.clearSelection();
      store.toggleRow(20);
      store.openMoveForSelection();
      expect(open).toHaveBeenCalledTimes(1);
      expect(open.mock.calls[0][0].rowKeys).toEqual([20]);
      expect(await open.mock.calls[0][0].messageIds).toEqual([20]);
      open.mockRestore();
    });
  });

  describe('accounts', () => {
    async function bootAccounts(ids: string[], active: string) {
      shell.answer('get_settings', { ok: { active_account: active } });
      shell.answer('list_accounts', { ok: ids.map((id) => acct(id)) });
      shell.answer('list_unified_folders', { ok: [folder(-1, 'inbox', 'Inbox', '*')] });
      shell.answer('list_folders', { ok: [folder(10, 'inbox', 'INBOX')] });
      await store.boot();
      await settle();
    }

    it.each([
      { name: 'three remain: all inboxes', ids: ['a', 'b', 'c', 'd'], active: '*' },
      { name: 'one remains: that account', ids: ['a', 'b'], active: 'b' },
    ])('removing the active account with $name', async ({ ids, active }) => {
      await bootAccounts(ids, 'a');
      await store.accountRemoved('a');
      expect(store.activeAccountId).toBe(active);
      expect(shell.callsOf('set_setting').at(-1)!.args).toEqual({ key: 'active_account', value: active });
    });

    it('adding a second account switches to all inboxes', async () => {
      await bootAccounts(['a'], 'a');
      await store.accountAdded(acct('b'));
      expect(store.activeAccountId).toBe(kAllInboxes);
      expect(store.unified).toBe(true);
    });

    it('an account the list already holds is opened once, not repeated', async () => {
      await bootAccounts([], '');
      // The first sync reloads the account list before the first run hands its account over.
      shell.answer('list_accounts', { ok: [acct('a')] });
      shell.answer('list_folders', { ok: [folder(10, 'inbox', 'INBOX')] });
      shell.push({ event: 'accounts:updated', payload: {} });
      await settle();
      await store.accountAdded(acct('a'));
      await store.accountAdded(acct('a'));
      expect(store.accounts.map((a) => a.id)).toEqual(['a']);
      expect(store.activeAccountId).toBe('a');
      expect(store.unified).toBe(false);
      expect(store.selectedFolderId).toBe(10);
    });

    it('badges and the compose account', async () => {
      shell.answer('get_settings', { ok: { last_from_account: 'b' } });
      shell.answer('list_accounts', { ok: [acct('a', 'Zed@x.org'), acct('b', '')] });
      await store.boot();
      expect(store.accountBadge('a')).toEqual({ letter: 'z', colour: 1 });
      expect(store.accountBadge('b')).toEqual({ letter: '?', colour: 2 });
      expect(store.accountBadge('nope')).toBeNull();
      expect(store.composeAccountId()).toBe('b');
      expect(store.myEmails).toEqual(['zed@x.org', '']);
    });
  });

  it('opening a location in all inboxes maps the folder by role, or by name ignoring case', async () => {
    shell.answer('get_settings', { ok: {} });
    shell.answer('list_accounts', { ok: [acct('a'), acct('b')] });
    shell.answer('list_unified_folders', {
      ok: [folder(-1, 'inbox', 'Inbox', '*'), folder(-2, null, 'Projects', '*')],
    });
    shell.answer('list_unified_threads', { ok: convRows(1) });
    await store.boot();
    await settle();
    shell.answer('folder_ref', { ok: { role: null, displayName: 'PROJECTS' } });
    await store.openLocation(33, 5, 50);
    expect(store.selectedFolderId).toBe(-2);
    expect(store.selectedThreadId).toBe(5);
    expect(shell.callsOf('list_unified_threads').at(-1)!.args).toEqual({
      role: null,
      label: 'Projects',
      offset: 0,
      limit: 100,
    });
  });

  it('opening a location of another account switches to it and selects the folder', async () => {
    shell.answer('get_settings', { ok: { active_account: 'a' } });
    shell.answer('list_accounts', { ok: [acct('a'), acct('b')] });
    shell.answer('list_folders', (args) => ({
      ok:
        args.accountId === 'a'
          ? [folder(10, 'inbox', 'INBOX')]
          : [folder(20, 'inbox', 'INBOX', 'b'), folder(21, null, 'Work', 'b')],
    }));
    shell.answer('list_messages', { ok: convRows(1) });
    shell.answer('list_threads', { ok: convRows(1) });
    await store.boot();
    await settle();
    shell.answer('folder_account_id', { ok: 'b' });
    await store.setGroupThreads(false);
    await store.openLocation(21, 4, 40);
    expect(store.activeAccountId).toBe('b');
    expect(store.selectedFolderId).toBe(21);
    expect([store.selectedThreadId, store.selectedMessageId]).toEqual([4, 40]);
    expect(shell.callsOf('list_messages').at(-1)!.args).toEqual({ folderId: 21, offset: 0, limit: 100 });
    expect(shell.callsOf('set_setting').at(-1)!.args).toEqual({ key: 'active_account', value: 'b' });
  });

  it('window:shown reloads only after a failed load or with no rows; progress counts only for the shown folder', async () => {
    await bootOne(convRows(2));
    shell.calls = [];
    shell.push({ event: 'window:shown', payload: null });
    expect(shell.callsOf('list_folders')).toHaveLength(0);
    shell.push({ event: 'sync:progress', payload: { folderId: 11, done: 1, total: 9 } });
    expect(store.syncProgress).toBeNull();
    shell.push({ event: 'sync:progress', payload: { folderId: 10, done: 3, total: 9 } });
    expect(store.syncProgress).toEqual({ done: 3, total: 9 });
    shell.push({ event: 'sync:status', payload: { accountId: 'a', state: 'idle', message: null } });
    expect(store.syncProgress).toBeNull();

    shell.answer('list_threads', { ok: [] });
    await store.refreshThreads();
    shell.calls = [];
    shell.push({ event: 'window:shown', payload: null });
    await settle();
    expect(shell.callsOf('list_folders')).toHaveLength(1);
    expect(shell.callsOf('list_threads')).toHaveLength(1);
  });

  it('sync status in all inboxes shows the first syncing account, else the first in error', async () => {
    shell.answer('get_settings', { ok: {} });
    shell.answer('list_accounts', { ok: [acct('a'), acct('b')] });
    await store.boot();
    shell.push({ event: 'sync:status', payload: { accountId: 'a', state: 'error', message: 'auth failed' } });
    expect([store.syncState, store.syncMessage]).toEqual(['error', 'auth failed']);
    shell.push({ event: 'sync:status', payload: { accountId: 'b', state: 'syncing', message: null } });
    expect(store.syncState).toBe('syncing');
    shell.push({ event: 'sync:status', payload: { accountId: 'b', state: 'idle', message: null } });
    expect([store.syncState, store.syncMessage]).toEqual(['error', 'auth failed']);
  });

  it('a status reported while the accounts load shows once the active account is known', async () => {
    shell.answer('get_settings', { ok: { active_account: 'b' } });
    shell.answer('list_accounts', { ok: [acct('a'), acct('b')] });
    const booting = store.boot();
    shell.push({ event: 'sync:status', payload: { accountId: 'b', state: 'error', message: 'database error: full' } });
    await booting;
    expect([store.syncState, store.syncMessage]).toEqual(['error', 'database error: full']);

    // Each account shows its own state when switched to.
    await store.switchAccount('a');
    expect([store.syncState, store.syncMessage]).toEqual(['idle', null]);
    await store.switchAccount('b');
    expect([store.syncState, store.syncMessage]).toEqual(['error', 'database error: full']);
  });

  describe('ops:failed', () => {
    beforeAll(() => setLocale('en'));
    afterAll(() => setLocale('ar'));

    it.each([
      ['rsvp', "Your invitation reply couldn't be sent"],
      ['move', "Couldn't move your message"],
      ['archive', "Something didn't go through — try again"],
    ])('kind %s shows %j for 6 s and reloads', async (kind, text) => {
      await bootOne();
      vi.useFakeTimers();
      shell.calls = [];
      shell.push({ event: 'ops:failed', payload: { kind, message: 'server said no', code: 'imap' } });
      expect(store.opError).toBe(text);
      expect(shell.callsOf('list_threads')).toHaveLength(1);
      expect(shell.callsOf('list_folders')).toHaveLength(1);
      vi.advanceTimersByTime(5999);
      expect(store.opError).toBe(text);
      vi.advanceTimersByTime(1);
      expect(store.opError).toBeNull();
    });

    // What the native side says happened to a message, which the user may have to act on: it
    // stays until dismissed, with the native text at hand.
    it.each([
      {
        kind: 'send',
        code: 'send_refused',
        message: '550 5.1.1 <ann@example.org>: Recipient address rejected',
        text: 'The mail server refused a message; it is back in Drafts: 550 5.1.1 <ann@example.org>: Recipient address rejected',
      },
      {
        kind: 'send',
        code: 'send_interrupted',
        message: 'no reply to the end of the message: network error: reset',
        text: 'A message may have gone out: check Sent before you send it again',
      },
      {
        kind: 'rsvp',
        code: 'send_interrupted',
        message: 'no reply to the end of the message: SMTP send timed out',
        text: 'A message may have gone out: check Sent before you send it again',
      },
      {
        kind: 'send',
        code: 'send_unrecorded',
        message: 'The message was sent, but this could not be saved: database error: disk full',
        text: "A message was sent, but this couldn't be saved — don't send it again",
      },
      {
        kind: 'rsvp',
        code: 'send_unrecorded',
        message: 'The message was sent, but this could not be saved: database error: disk full',
        text: "A message was sent, but this couldn't be saved — don't send it again",
      },
      { kind: 'send', code: 'send', message: 'Invalid email domain', text: "A message couldn't be sent — try again" },
    ])('$kind ending with $code says so until dismissed', async ({ kind, code, message, text }) => {
      await bootOne();
      vi.useFakeTimers();
      shell.push({ event: 'ops:failed', payload: { kind, message, code, draftId: 5 } });
      vi.advanceTimersByTime(60_000);
      expect(store.opError).toBe(text);
      expect(store.opErrorDetail).toBe(message);
      store.dismissOpError();
      expect(store.opError).toBeNull();
    });

    // A change the server refused to the end is shown undone: the notice names the change, what it
    // was made to and the server's reason, until dismissed.
    it.each([
      {
        name: 'star on one message',
        kind: 'set_flag',
        change: { action: 'star', messages: 1, subject: 'Budget', folder: 'INBOX' },
        text: 'Undone: Star · “Budget” — the server refused it: INBOX is read-only on the server',
      },
      {
        name: 'read mark on a message without a subject',
        kind: 'set_flag',
        change: { action: 'read', messages: 1, subject: '', folder: 'INBOX' },
        text: 'Undone: Mark read · a message without a subject — the server refused it: INBOX is read-only on the server',
      },
      {
        name: 'spam report of three messages',
        kind: 'junk',
        change: { action: 'junk', messages: 3, folder: 'Archive' },
        text: 'Undone: Mark as spam · 3 messages in Archive — the server refused it: INBOX is read-only on the server',
      },
      {
        name: 'delete of a message the store cannot name',
        kind: 'delete',
        change: { action: 'delete', messages: 1, folder: 'Archive' },
        text: 'Undone: Delete · 1 message in Archive — the server refused it: INBOX is read-only on the server',
      },
      {
        name: 'folder rename',
        kind: 'rename_folder',
        change: { action: 'rename_folder', folder: 'Projects' },
        text: 'Undone: Rename · folder “Projects” — the server refused it: INBOX is read-only on the server',
      },
    ])('an undone $name is named until dismissed', async ({ kind, change, text }) => {
      await bootOne();
      vi.useFakeTimers();
      const message = 'INBOX is read-only on the server';
      shell.push({ event: 'ops:failed', payload: { kind, message, code: 'imap', change } });
      vi.advanceTimersByTime(60_000);
      expect(store.opError).toBe(text);
      expect(store.opErrorDetail).toBe(message);
      store.dismissOpError();
      expect(store.opError).toBeNull();
    });

    it('an undone change is told in the interface language, also once that language is set', async () => {
      await bootOne();
      shell.push({
        event: 'ops:failed',
        payload: {
          kind: 'set_flag',
          message: 'INBOX is read-only on the server',
          code: 'imap',
          change: { action: 'unstar', messages: 4, folder: 'INBOX' },
        },
      });
      await setLocale('ru');
      expect(store.opError).toBe(
        'Отменено: Снять пометку · 4 письма в папке «INBOX» — сервер отказал: INBOX is read-only on the server',
      );
      await setLocale('en');
      expect(store.opError).toBe(
        'Undone: Unstar · 4 messages in INBOX — the server refused it: INBOX is read-only on the server',
      );
    });

    // A passing failure does not replace what the user must act on, and of two such outcomes
    // neither is lost: each is shown until dismissed, the older first.
    it('keeps every send outcome until it is dismissed, whatever comes after it', async () => {
      await bootOne();
      vi.useFakeTimers();
      const interrupted = 'A message may have gone out: check Sent before you send it again';
      shell.push({
        event: 'ops:failed',
        payload: { kind: 'send', message: 'no reply', code: 'send_interrupted', draftId: 5 },
      });
      shell.push({ event: 'ops:failed', payload: { kind: 'move', message: 'gone', code: 'imap' } });
      shell.push({
        event: 'ops:failed',
        payload: { kind: 'send', message: 'disk full', code: 'send_unrecorded', draftId: 6 },
      });
      vi.advanceTimersByTime(60_000);
      expect(store.opError).toBe(interrupted);
      expect(store.opErrorDetail).toBe('no reply');
      store.dismissOpError();
      expect(store.opError).toBe("A message was sent, but this couldn't be saved — don't send it again");
      expect(store.opErrorDetail).toBe('disk full');
      store.dismissOpError();
      expect(store.opError).toBeNull();
      shell.push({ event: 'ops:failed', payload: { kind: 'move', message: 'gone', code: 'imap' } });
      expect(store.opError).toBe("Couldn't move your message");
      vi.advanceTimersByTime(6000);
      expect(store.opError).toBeNull();
    });

    // A failure at start-up reaches the page before its language setting is read: the notice
    // follows the language the interface ends up in.
    it('a send outcome is told in the interface language, also once that language is set', async () => {
      await setLocale('ar');
      await bootOne();
      shell.push({
        event: 'ops:failed',
        payload: { kind: 'send', message: '554 5.7.1 spam', code: 'send_refused', draftId: 5 },
      });
      await setLocale('de');
      expect(store.opError).toBe(
        'Der Mailserver hat eine Nachricht abgelehnt; sie liegt wieder in den Entwürfen: 554 5.7.1 spam',
      );
      await setLocale('en');
      expect(store.opError).toBe('The mail server refused a message; it is back in Drafts: 554 5.7.1 spam');
    });
  });

  describe('send:waiting', () => {
    beforeAll(() => setLocale('en'));
    afterAll(() => setLocale('ar'));

    it('names the waiting message and why it waits until it is sent or given up', async () => {
      await bootOne();
      expect(store.sendWaiting).toBeNull();
      shell.push({
        event: 'send:waiting',
        payload: { draftId: 5, message: 'tls error: bad certificate', code: 'send_deferred', subject: 'Budget' },
      });
      expect(store.sendWaiting).toBe('“Budget” is waiting to be sent: tls error: bad certificate');
      shell.push({
        event: 'send:waiting',
        payload: { draftId: 6, message: 'transient error (451): busy', code: 'send_deferred', subject: '' },
      });
      expect(store.sendWaiting).toBe('A message without a subject is waiting to be sent: transient error (451): busy');
      shell.push({ event: 'mail:sent', payload: { draftId: 6 } });
      expect(store.sendWaiting).toBe('“Budget” is waiting to be sent: tls error: bad certificate');
      shell.push({ event: 'ops:failed', payload: { kind: 'send', message: 'x', code: 'send', draftId: 5 } });
      expect(store.sendWaiting).toBeNull();
    });
  });
});
