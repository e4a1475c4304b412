// Mailbox answers of the fake shell for the frame's component tests.

import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/svelte';
import { FakeShell } from '../../test/fake-shell';
import { setLocale } from '../../lib/i18n';
import { mail, type Account, type Folder } from '../../lib/stores/mail';
import { palette, ui } from '../../lib/stores/ui';

export const account = (id: string, provider = 'custom', email = `${id}@example.org`): Account => ({
  id,
  email,
  displayName: null,
  provider,
});

export const folder = (
  id: number,
  role: Folder['role'],
  displayName: string,
  unreadCount = 0,
  accountId = 'a',
): Folder => ({ id, accountId, role, displayName, unreadCount, delimiter: '/' });

export interface Mailbox {
  accounts: Account[];
  /** Folders by account id; "*" for the merged all-inboxes folders. */
  folders?: Record<string, Folder[]>;
  settings?: Record<string, string>;
}

/** Answers the commands a main window's boot sends, as the native side would. */
export function answerMailbox(shell: FakeShell, box: Mailbox): void {
  shell.answer('get_settings', { ok: box.settings ?? {} });
  shell.answer('list_accounts', { ok: box.accounts });
  shell.answer('list_folders', (args) => ({ ok: box.folders?.[String(args.accountId)] ?? [] }));
  shell.answer('list_unified_folders', { ok: box.folders?.['*'] ?? [] });
  shell.answer('list_threads', { ok: [] });
  shell.answer('list_messages', { ok: [] });
  shell.answer('list_unified_threads', { ok: [] });
  shell.answer('take_pending_open', { ok: null });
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
  // A selection left by an earlier test outlives the boot; start from the inbox.
  const inbox = mail.folders.find((f) => f.role === 'inbox');
  if (inbox && mail.selectedFolderId !== inbox.id) await mail.selectFolder(inbox.id);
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
