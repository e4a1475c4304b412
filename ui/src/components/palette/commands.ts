// The command palette's commands and its search of the mailbox.

import { api } from '../../lib/ipc/api';
import { errorCode } from '../../lib/ipc/errors';
import { localize as t } from '../../lib/i18n';
import { mail } from '../../lib/stores/mail';
import { ui } from '../../lib/stores/ui';
import { composeNew } from '../frame/actions';
import { folderLabel } from '../sidebar/folders';

export interface PaletteCommand {
  id: string;
  label: string;
  hint?: string;
  action: () => void | Promise<void>;
}

/** One answer row of `search_messages`. */
export interface SearchHit {
  messageId: number;
  threadId: number | null;
  folderId: number;
  folderRole: string | null;
  who: string;
  subject: string;
  date: number;
  preview: string | null;
}

/** Opens the move picker for the open conversation; it closes again when that has no messages. */
export function moveOpenConversation(): void {
  const threadId = mail.selectedThreadId;
  if (threadId === null) return;
  const messageIds = api.threadMessageIds(threadId).then((ids) => ids ?? []);
  ui.openMove({ rowKeys: mail.rowKeysForThread(threadId), messageIds });
}

/** Every command in palette order; `move` only while a conversation is open. */
export function allCommands(): PaletteCommand[] {
  const list: PaletteCommand[] = [
    { id: 'compose', label: t('palette.compose'), hint: 'Ctrl N', action: composeNew },
    { id: 'theme', label: t('palette.theme'), action: () => ui.cycleTheme() },
    { id: 'sync', label: t('palette.sync'), action: () => mail.syncNow().then(() => {}) },
    { id: 'toggle-sidebar', label: t('palette.toggle_sidebar'), hint: '.', action: () => ui.toggleSidebar() },
    { id: 'shortcuts', label: t('palette.shortcuts'), hint: '?', action: () => ui.openShortcuts() },
  ];
  if (mail.selectedThreadId !== null) {
    list.push({ id: 'move', label: t('palette.move'), hint: 'V', action: moveOpenConversation });
  }
  for (const f of mail.folders) {
    if (f.role === 'all') continue;
    list.push({
      id: `goto-${f.id}`,
      label: t('palette.goto', { folder: folderLabel(f) }),
      action: () => mail.selectFolder(f.id),
    });
  }
  return list;
}

/** The first four commands for an empty query, else those whose label holds the query. */
export function matchingCommands(query: string): PaletteCommand[] {
  const q = query.trim().toLowerCase();
  const list = allCommands();
  return q === '' ? list.slice(0, 4) : list.filter((c) => c.label.toLowerCase().includes(q));
}

const kSearchLimit = 12;

/** What a search of the mailbox answered; `notReady` while its index is still being built. */
export interface SearchOutcome {
  hits: SearchHit[];
  notReady: boolean;
}

/**
 * Searches the active account (all accounts in the all-inboxes view); a failure finds nothing,
 * and tells when the search index is not ready yet (after an update it is rebuilt behind the open
 * mailbox).
 */
export async function searchMail(query: string): Promise<SearchOutcome> {
  try {
    const accountId = mail.unified ? null : mail.activeAccountId;
    return { hits: ((await api.searchMessages(query, kSearchLimit, accountId)) ?? []) as SearchHit[], notReady: false };
  } catch (e) {
    return { hits: [], notReady: errorCode(e) === 'search_not_ready' };
  }
}
