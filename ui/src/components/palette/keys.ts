// The main window's keys. Letters are matched by their physical key, so they work in any
// keyboard layout; other keys by the character typed.

import { tick } from 'svelte';
import { get } from 'svelte/store';
import { api } from '../../lib/ipc/api';
import { aiKeys } from '../../lib/stores/aikeys';
import { kAllInboxes, kPageSize, mail, rowKey, type BulkAction, type ThreadRow } from '../../lib/stores/mail';
import { palette, ui } from '../../lib/stores/ui';
import { openComposer } from '../../lib/typeAhead';
import { composeNew } from '../frame/actions';
import { sessions } from '../frame/sessions';
import { modalOpen } from '../modal/layer';
import { moveOpenConversation } from './commands';

export interface KeyContext {
  /** Whether a draft of the Drafts folder is open inline in the reading area. */
  inlineDraftOpen: () => boolean;
}

/** Text inputs, text areas and editable content take their keys for themselves. */
export function isTyping(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(el.type);
  }
  return el instanceof HTMLElement && el.isContentEditable;
}

function overlayOpen(): boolean {
  return palette.open || ui.shortcutsOpen || ui.movePicker !== null || ui.folderEditor !== null;
}

function openAsk() {
  return sessions.askFor(ui.openMessage);
}

function fullAskOpen(): boolean {
  const s = openAsk();
  return !!s && s.open && s.expanded;
}

function closeConversation(): void {
  mail.selectedThreadId = null;
  mail.selectedMessageId = null;
}

/** The row of the open conversation (or message, when rows are single messages). */
function openRowIndex(rows: readonly ThreadRow[]): number {
  if (mail.groupThreads) return rows.findIndex((r) => r.id === mail.selectedThreadId);
  return rows.findIndex((r) => r.messageId !== null && r.messageId === mail.selectedMessageId);
}

function openRow(): ThreadRow | null {
  return mail.threads[openRowIndex(mail.threads)] ?? null;
}

// J and K typed while the folder's next page is on its way, in order: they go on from where
// the page lets them once it has come.
const waitingSteps: (1 | -1)[] = [];

/**
 * Opens the row `delta` away from the open one. Past the last row loaded, the folder's next page
 * is loaded first (unless `mayLoad` is false: the folder has no more), and J and K typed meanwhile
 * wait for it.
 */
function step(delta: 1 | -1, mayLoad = true): void {
  if (waitingSteps.length > 0) {
    waitingSteps.push(delta);
    return;
  }
  const rows = mail.shownRows;
  if (rows.length === 0) return;
  // With no open row either key opens the first row rather than stepping past it.
  const at = openRowIndex(rows);
  if (mayLoad && delta === 1 && at >= 0 && at === rows.length - 1 && mail.threads.length >= kPageSize) {
    waitingSteps.push(delta);
    void stepIntoNextPage(rows.length);
    return;
  }
  const row = at < 0 ? rows[0] : rows[Math.min(Math.max(at + delta, 0), rows.length - 1)];
  mail.selectedThreadId = row.id;
  mail.selectedMessageId = row.messageId;
}

async function stepIntoNextPage(shownBefore: number): Promise<void> {
  const folderId = mail.selectedFolderId;
  let more = false;
  try {
    await mail.loadMoreThreads();
    // The list tells the rows its filter shows once it has drawn the new ones.
    await tick();
    more = mail.shownRows.length > shownBefore;
  } catch {
    // As at the folder's end: the keys stay on the last row loaded.
  }
  const steps = waitingSteps.splice(0);
  if (folderId !== mail.selectedFolderId) return;
  for (const delta of steps) step(delta, more);
}

const kBulkCalls: Record<Exclude<BulkAction, 'read'>, (ids: number[]) => Promise<unknown>> = {
  archive: api.archiveMessages,
  delete: api.deleteMessages,
  spam: api.reportSpam,
};

/** Archive, delete, spam, star or read toggle of the open conversation. */
async function actOnOpen(action: BulkAction | 'star'): Promise<void> {
  const row = openRow();
  const threadId = mail.selectedThreadId;
  if (threadId === null) return;
  const ids = await api.threadMessageIds(threadId);
  if (!ids || ids.length === 0) return;
  if (action === 'star') {
    const starred = !(row?.isStarred ?? false);
    if (row) mail.patchRows([rowKey(row)], { isStarred: starred });
    mail.sendChange(api.setStarred(ids, starred));
  } else if (action === 'read') {
    const read = !(row?.isRead ?? false);
    if (row) mail.patchRows([rowKey(row)], { isRead: read });
    mail.sendChange(api.markRead(ids, read));
  } else {
    mail.removeThreadFromList(threadId);
    mail.sendChange(kBulkCalls[action](ids));
  }
}

function bulkOrOpen(action: BulkAction): void {
  if (mail.selectionCount > 0) void mail.applyToSelection(action);
  else void actOnOpen(action).catch(() => {});
}

/** Opens a reply, reply-all or forward of the conversation's last message in its own window. */
async function replyTo(mode: 'reply' | 'reply_all' | 'forward'): Promise<void> {
  const threadId = mail.selectedThreadId;
  if (threadId === null) return;
  try {
    await openComposer(async () => {
      const view = (await api.getThread(threadId)) as { messages?: { id: number }[] } | null;
      const last = view?.messages?.at(-1);
      return last ? ((await api.getReplyTemplate(last.id, mode)) as { id: number }) : null;
    });
  } catch {
    // Nothing opened; the reading pane's buttons offer the same.
  }
}

function withModifier(e: KeyboardEvent, letter: string | null): void {
  if (letter === 'k') {
    e.preventDefault();
    palette.show();
    return;
  }
  if (letter === 'n') {
    e.preventDefault();
    void composeNew();
    return;
  }
  const digit = /^Digit([1-9])$/.exec(e.code)?.[1] ?? (/^[1-9]$/.test(e.key) ? e.key : null);
  if (digit !== null) {
    if (mail.accounts.length < 2) return;
    e.preventDefault();
    const n = Number(digit);
    const id = n === 1 ? kAllInboxes : mail.accounts[n - 2]?.id;
    if (id !== undefined) void mail.switchAccount(id);
    return;
  }
  if (
    letter === 'a' &&
    !isTyping(document.activeElement) &&
    !overlayOpen() &&
    !fullAskOpen() &&
    mail.threads.length > 0
  ) {
    e.preventDefault();
    mail.selectAllLoaded();
  }
}

/** The window-wide key handler of the main window; it rests while any dialog or overlay is open. */
export function handleMainKey(e: KeyboardEvent, ctx: KeyContext): void {
  if (e.isComposing || mail.accounts.length === 0) return;
  if (modalOpen()) return;
  const letter = /^Key([A-Z])$/.exec(e.code)?.[1].toLowerCase() ?? null;

  if (e.ctrlKey || e.metaKey) {
    if (!e.altKey) withModifier(e, letter);
    return;
  }
  if (e.key === 'Escape' && ctx.inlineDraftOpen()) {
    closeConversation();
    return;
  }
  if (e.altKey || isTyping(document.activeElement) || overlayOpen() || fullAskOpen() || ctx.inlineDraftOpen()) return;
  if (e.key === 'Escape' && openAsk()?.open) return;

  const keyPresent = get(aiKeys).keyPresent;
  const open = openRow();
  switch (letter) {
    case 'j':
      return step(1);
    case 'k':
      return step(-1);
    case 'e':
      return bulkOrOpen('archive');
    case 's':
      void actOnOpen('star').catch(() => {});
      return;
    case 'u':
      return bulkOrOpen('read');
    case 'v':
      // The picker's field takes the focus at once: the V itself is not typed into it.
      e.preventDefault();
      if (mail.selectionCount > 0) mail.openMoveForSelection();
      else moveOpenConversation();
      return;
    case 'x':
      if (open) mail.toggleRow(rowKey(open));
      return;
    case 'r':
      void replyTo('reply');
      return;
    case 'a':
      void replyTo('reply_all');
      return;
    case 'f':
      void replyTo('forward');
      return;
    case 'q':
      e.preventDefault();
      if (keyPresent) ui.readingAi?.ask();
      return;
    case 't':
      e.preventDefault();
      if (keyPresent) ui.readingAi?.translate?.();
      return;
  }
  switch (e.key) {
    case '/':
      e.preventDefault();
      palette.show();
      return;
    case '?':
      e.preventDefault();
      ui.openShortcuts();
      return;
    case '.':
      e.preventDefault();
      ui.toggleSidebar();
      return;
    case '#':
      e.preventDefault();
      return bulkOrOpen('delete');
    case 'Delete':
      return bulkOrOpen('delete');
    case '!':
      e.preventDefault();
      return bulkOrOpen('spam');
    case 'Escape':
      if (mail.selectionCount > 0) mail.clearSelection();
      else if (ui.recapOpen) ui.closeRecap();
      else closeConversation();
      return;
  }
}
