import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { settle, type FakeShell } from '../../test/fake-shell';
import Sidebar from './Sidebar.svelte';
import { updates } from '../../lib/stores/update';
import { account, bootedStores, folder, useFakeShell, type Mailbox } from '../frame/fixtures';

const oneAccount: Mailbox = {
  accounts: [account('a')],
  folders: {
    a: [
      folder(10, 'inbox', 'INBOX', 4),
      folder(11, 'sent', 'Sent', 2),
      folder(12, 'drafts', 'Drafts', 1),
      folder(13, 'all', '[Gmail]/All Mail', 9),
      folder(14, 'starred', '[Gmail]/Starred', 1),
      folder(15, 'junk', 'Junk', 3),
      folder(20, null, 'INBOX/Projects', 2),
      folder(21, null, 'INBOX/Projects/2024'),
      folder(22, null, 'A/B/C/D/E'),
    ],
  },
};

async function renderSidebar(shell: FakeShell, box: Mailbox) {
  const stores = await bootedStores(shell, box);
  const onupdates = vi.fn();
  render(Sidebar, { onupdates });
  return { ...stores, onupdates };
}

describe('Sidebar', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  beforeEach(() => {
    shell = current();
  });

  it('lists system folders with counts except Sent and Drafts, then the user folder tree', async () => {
    await renderSidebar(shell, oneAccount);
    const nav = screen.getByRole('navigation');
    const folders = within(nav)
      .getAllByRole('button')
      .filter((b) => b.classList.contains('folder'))
      .map((b) => b.textContent!.replace(/\s+/g, ' ').trim());
    expect(folders).toEqual(['Inbox 4', 'Sent', 'Drafts', 'Spam 3', 'A/B/C/D/E', 'Projects 2', '2024']);
    expect(screen.getByRole('button', { name: 'Inbox 4' }).getAttribute('aria-current')).toBe('true');
    expect(screen.getByText('Folders')).toBeTruthy();
    // One level under its parent; a parent-less folder keeps its path at the top.
    expect(screen.getByRole('button', { name: '2024' }).style.paddingInlineStart).toBe('24px');
    expect(screen.getByRole('button', { name: 'A/B/C/D/E' }).style.paddingInlineStart).toBe('12px');
  });

  it('caps the indent at three levels', async () => {
    const deep = ['A', 'A/B', 'A/B/C', 'A/B/C/D', 'A/B/C/D/E'].map((n, i) => folder(30 + i, null, n));
    await renderSidebar(shell, { accounts: [account('a')], folders: { a: [folder(10, 'inbox', 'INBOX'), ...deep] } });
    expect(screen.getByRole('button', { name: 'E' }).style.paddingInlineStart).toBe('48px');
    expect(screen.getByRole('button', { name: 'D' }).style.paddingInlineStart).toBe('48px');
  });

  it.each([
    [['gmail', 'gmail'], 'Labels'],
    [['gmail', 'custom'], 'Folders'],
  ])('all inboxes of %j title user folders %s', async (providers, heading) => {
    await renderSidebar(shell, {
      accounts: providers.map((p, i) => account(`a${i}`, p)),
      folders: { '*': [folder(-1, 'inbox', 'INBOX'), folder(-2, null, 'Receipts')] },
    });
    expect(screen.getByText(heading)).toBeTruthy();
  });

  it('clicking a folder selects it', async () => {
    await renderSidebar(shell, oneAccount);
    await fireEvent.click(screen.getByRole('button', { name: 'Projects 2' }));
    await settle();
    expect(shell.callsOf('list_threads').at(-1)!.args).toEqual({ folderId: 20, offset: 0, limit: 100 });
  });

  it('shows the sync state with its percentage and a retry on error', async () => {
    await renderSidebar(shell, oneAccount);
    shell.push({ event: 'sync:status', payload: { accountId: 'a', state: 'syncing' } });
    shell.push({ event: 'sync:progress', payload: { folderId: 10, done: 3, total: 8 } });
    await settle();
    expect(screen.getByRole('status').textContent!.replace(/\s+/g, ' ').trim()).toBe('Syncing… 38%');
    shell.push({ event: 'sync:status', payload: { accountId: 'a', state: 'error', message: 'auth failed' } });
    await settle();
    const retry = screen.getByRole('button', { name: 'Sync error — retry' });
    expect(retry.title).toBe('auth failed');
    await fireEvent.click(retry);
    expect(shell.callsOf('sync_now').map((c) => c.args)).toEqual([{ accountId: 'a' }]);
  });

  it('the sync error goes without a click once the account syncs again', async () => {
    await renderSidebar(shell, oneAccount);
    // A later round reports "syncing" first; an inbox synchronisation reports only "idle".
    for (const states of [['syncing', 'idle'], ['idle']]) {
      shell.push({ event: 'sync:status', payload: { accountId: 'a', state: 'error', message: 'network: refused' } });
      await settle();
      expect(screen.getByRole('button', { name: 'Sync error — retry' })).toBeTruthy();
      for (const state of states)
        shell.push({ event: 'sync:status', payload: { accountId: 'a', state, message: null } });
      await settle();
      expect(screen.queryByRole('button', { name: 'Sync error — retry' })).toBeNull();
      expect(screen.queryByRole('status')).toBeNull();
    }
  });

  it('shows the operation notice until it is clicked', async () => {
    const { mail } = await renderSidebar(shell, oneAccount);
    mail.noteError('ops.failed');
    await settle();
    const text = "Something didn't go through — try again";
    await fireEvent.click(screen.getByRole('button', { name: text }));
    expect(screen.queryByText(text)).toBeNull();
  });

  it('shows a message waiting to be sent by its subject with the reason, until it goes', async () => {
    await renderSidebar(shell, oneAccount);
    const waiting = {
      draftId: 5,
      message: 'the mail server refused the sign-in: 535 5.7.8 Authentication credentials invalid',
      code: 'send',
      subject: 'Quarterly figures',
    };
    shell.push({ event: 'send:waiting', payload: waiting });
    await settle();
    expect(screen.getByRole('status').textContent).toContain(
      '“Quarterly figures” is waiting to be sent: the mail server refused the sign-in: 535 5.7.8 Authentication ' +
        'credentials invalid',
    );
    shell.push({ event: 'mail:sent', payload: { draftId: 5 } });
    await settle();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('compose opens a draft of the active account in its own window', async () => {
    shell.answer('create_draft', { ok: { id: 77 } });
    await renderSidebar(shell, oneAccount);
    await fireEvent.click(screen.getByRole('button', { name: /Compose/ }));
    await vi.waitFor(() => expect(shell.callsOf('open_compose_window')).toHaveLength(1));
    expect(shell.callsOf('create_draft')[0].args).toEqual({ accountId: 'a' });
    expect(shell.callsOf('open_compose_window')[0].args).toEqual({ draftId: 77 });
  });

  it('the edge toggle collapses, stores the choice and shows initials with full titles', async () => {
    await renderSidebar(shell, oneAccount);
    await fireEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(screen.getByRole('navigation').classList.contains('collapsed')).toBe(true);
    expect(shell.callsOf('set_setting').map((c) => c.args)).toEqual([{ key: 'sidebar_collapsed', value: 'on' }]);
    const child = screen.getByTitle('Projects/2024');
    expect(child.querySelector('.initial')!.textContent).toBe('2');
    expect(screen.getByRole('button', { name: 'Expand sidebar' })).toBeTruthy();
  });

  it.each([
    ['available', 'Update available'],
    ['ready', 'Update ready to install'],
  ] as const)('a release %s shows its notice until snoozed', async (status, text) => {
    const { onupdates } = await renderSidebar(shell, oneAccount);
    updates.release = { version: '9.9.9', notes: null };
    updates.status = status;
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: text }));
    expect(onupdates).toHaveBeenCalledTimes(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Remind me next time' }));
    expect(screen.queryByRole('button', { name: text })).toBeNull();
    updates.reset();
  });

  it('the settings item shows the account initial and opens the settings dialog', async () => {
    const { ui } = await renderSidebar(shell, oneAccount);
    const item = screen.getByRole('button', { name: /Settings/ });
    expect(item.querySelector('.avatar')!.textContent).toBe('A');
    await fireEvent.click(item);
    expect(ui.settingsOpen).toBe(true);
  });
});
