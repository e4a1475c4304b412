// Small mailbox records for tests, shaped as the native commands answer them.
import type { Account, Folder, ThreadMessage, ThreadRow, MessageBody } from '../lib/stores/mail';
import { mail } from '../lib/stores/mail';
import { aiKeys } from '../lib/stores/aikeys';
import { AiSessions } from '../lib/stores/ai';
import type { FakeShell } from './fake-shell';
import { settle } from './fake-shell';

export const account = (id: string, email = `${id}@example.org`): Account => ({
  id,
  email,
  displayName: null,
  provider: 'custom',
});

export const folder = (id: number, role: Folder['role'], displayName: string, accountId = 'a'): Folder => ({
  id,
  accountId,
  role,
  displayName,
  unreadCount: 0,
  delimiter: '/',
});

/** Conversation rows with ids first..first+n-1, all read, of account `accountId`. */
export function convRows(n: number, first = 1, accountId = 'a'): ThreadRow[] {
  return Array.from({ length: n }, (_, i) => ({
    id: first + i,
    messageId: null,
    latestMessageId: 1000 + first + i,
    accountId,
    fromName: `Sender ${first + i}`,
    fromAddr: 'sender@example.org',
    subject: `subject ${first + i}`,
    snippet: `snippet ${first + i}`,
    date: 1_700_000_000,
    isRead: true,
    isStarred: false,
    hasAttachments: false,
    messageCount: 1,
  }));
}

export function threadMessage(id: number, fields: Partial<ThreadMessage> = {}): ThreadMessage {
  return {
    id,
    folderId: 10,
    threadId: 1,
    subject: `subject ${id}`,
    from: { name: `Sender ${id}`, addr: `s${id}@example.org` },
    to: [{ name: null, addr: 'a@example.org' }],
    cc: [],
    date: 1_700_000_000 + id,
    snippet: `snippet ${id}`,
    isRead: true,
    isStarred: false,
    hasAttachments: false,
    bodyState: 1,
    canUnsubscribe: false,
    uidValidity: 1,
    uid: id,
    ...fields,
  };
}

export function messageBody(messageId: number, fields: Partial<MessageBody> = {}): MessageBody {
  return {
    messageId,
    html: `<p>body ${messageId}</p>`,
    blockedImages: 0,
    fromAddr: `s${messageId}@example.org`,
    attachments: [],
    invite: null,
    security: null,
    translate: null,
    ...fields,
  };
}

/**
 * Boots the window's mail store on one account "a" whose inbox (10) holds `rows`, plus the
 * folders given; the inbox ends up selected with its rows loaded.
 */
export async function bootMail(
  shell: FakeShell,
  rows: ThreadRow[],
  { folders = [folder(10, 'inbox', 'INBOX')], accounts = [account('a')], settings = {} as Record<string, string> } = {},
): Promise<void> {
  shell.answer('get_settings', { ok: { active_account: accounts[0].id, ...settings } });
  shell.answer('list_accounts', { ok: accounts });
  shell.answer('list_folders', { ok: folders });
  shell.answer('list_unified_folders', { ok: folders });
  shell.answer('list_threads', { ok: rows });
  shell.answer('list_messages', { ok: rows });
  shell.answer('list_unified_threads', { ok: rows });
  await mail.boot();
  await settle();
  mail.clearSelection();
  await mail.selectFolder(folders.find((f) => f.role === 'inbox')?.id ?? folders[0].id);
}

/** Makes an AI key present and gives the main window's AI sessions, with hooks that do nothing. */
export async function withAiKey(shell: FakeShell): Promise<AiSessions> {
  shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
  await aiKeys.refresh();
  return new AiSessions({ t: (k) => k, markThreadRead: () => {}, showRecap: () => {}, showPalette: () => {} });
}
