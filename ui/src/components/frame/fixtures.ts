// Mailbox answers of the fake shell for the frame's component tests.

import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/svelte';
import { FakeShell } from '../../test/fake-shell';
import { account as baseAccount, folder as baseFolder } from '../../test/mail-fixtures';
import { setLocale } from '../../lib/i18n';
import { mail, type Account, type Folder, type ThreadRow } from '../../lib/stores/mail';
import { palette, ui } from '../../lib/stores/ui';

/** An account of the shared fixtures, with its provider. */
export const account = (id: string, provider = 'custom'): Account => ({ ...baseAccount(id), provider });

/** A folder of the shared fixtures, with its unread count. */
export const folder = (
  id: number,
  role: Folder['role'],
  displayName: string,
  unreadCount = 0,
  accountId = 'a',
): Folder => ({ ...baseFolder(id, role, displayName, accountId), unreadCount });

export interface Mailbox {
  accounts: Account[];
  /** Folders by account id; "*" for the merged all-inboxes folders. */
  folders?: Record<string, Folder[]>;
  /** The rows of every folder's first page. */
  rows?: ThreadRow[];
  settings?: Record<string, string>;
}

/** Answers the commands a main window's boot sends, as the native side would. */
export function answerMailbox(shell: FakeShell, box: Mailbox): void {
  shell.answer('get_settings', { ok: box.settings ?? {} });
  shell.answer('list_accounts', { ok: box.accounts });
  shell.answer('list_folders', (args) => ({ ok: box.folders?.[String(args.accountId)] ?? [] }));
  shell.answer('list_unified_folders', { ok: box.folders?.['*'] ?? [] });
  shell.answer('list_threads', { ok: box.rows ?? [] });
  shell.answer('list_messages', { ok: box.rows ?? [] });
  shell.answer('list_unified_threads', { ok: box.rows ?? [] });
  shell.answer('take_pending_open', { ok: null });
  shell.answer('tavrin_update_status', { ok: { configured: false, currentVersion: '0.3.2' } });
}

/**
 * The page's stores (they are page singletons) back at their start and the mailbox booted
 * with `box`, ready to render components against it.
 */
export async function bootedStores(shell: FakeShell, box: Mailbox) {
  mail.stop();
  ui.setSidebarCollapsed(false);
  ui.closeSettings();
  ui.closeRecap();
  ui.closeShortcuts();
  palette.hide();
  answerMailbox(shell, box);
  await setLocale(box.settings?.locale ?? 'en');
  await mail.boot();
  await vi.waitFor(() => {
    if (mail.threadsLoading) throw new Error('still loading');
  });
  // A selection and rows left by an earlier test outlive the boot; start from a fresh inbox.
  const inbox = mail.folders.find((f) => f.role === 'inbox');
  if (inbox) await mail.selectFolder(inbox.id);
  mail.selectedThreadId = null;
  mail.selectedMessageId = null;
  mail.clearSelection();
  ui.closeMove();
  ui.closeFolderEditor();
  return { mail, ui, palette };
}

/** A fake shell installed for each test of the calling suite; rendered components go after it. */
export function useFakeShell(): () => FakeShell {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => {
    cleanup();
    shell.uninstall();
  });
  return () => shell;
}
