// The main window's mailbox on screen: accounts, the active account (or all inboxes), its
// folders, the rows of the selected folder with paging, the open conversation, the ticked rows,
// the sync state, the operation notice and the messages waiting to be sent. Mailbox changes are
// shown at once and the native side applies and queues them; `ops:failed` and a reload correct the
// view when one fails.

import { api } from '../ipc/api';
import { listen } from '../ipc/bridge';
import { reportError } from '../ipc/errors';
import type { OpenLocation, Settings } from '../ipc/types';
import { localize } from '../i18n';
import { ui } from './ui';
import type { Account, Folder, FolderRef, SyncState, ThreadRow } from './mail-types';

export const kPageSize = 100;
const kLargestRefresh = 500;
// Most rows the native side answers for one page (it cuts a longer page short): a refresh of more
// rows reads them as several pages.
const kLargestPage = 200;
const kBulkChunk = 500;
const kNoticeMs = 6000;
/** The active account id that shows all inboxes together. */
export const kAllInboxes = '*';

/** A row's selection key: its message id for message rows, its conversation id otherwise. */
export function rowKey(row: ThreadRow): number {
  return row.messageId ?? row.id;
}

export type BulkAction = 'read' | 'archive' | 'delete' | 'spam';

interface SyncRecord {
  state: SyncState;
  message: string | null;
}

/** A text of the notice, localized when the notice is read. */
interface NoticePart {
  key: string;
  params?: Record<string, unknown>;
}

/**
 * A notice in the sidebar: its text key and parameters (with `parts`, parameters that are texts
 * of their own), and what the native side said.
 */
interface Notice {
  key: string;
  params?: Record<string, unknown>;
  parts?: Record<string, NoticePart>;
  detail: string | null;
}

const kOpsFailedKeys: Record<string, string> = {
  rsvp: 'ops.rsvp_failed',
  send: 'ops.send_failed',
  move: 'ops.move_failed',
};

/** A message (of any kind that sends mail) that went, or may have gone, out: by the failure's code. */
const kSentOutcomeKeys: Record<string, string> = {
  send_interrupted: 'ops.send_interrupted',
  send_unrecorded: 'ops.send_unrecorded',
};

/** A queued message that could not go out yet: its subject and why. */
interface WaitingSend {
  subject: string;
  reason: string;
}

/** A change to messages or a folder that the server refused to the end, which the store undid. */
interface UndoneChange {
  action?: string;
  messages?: number;
  subject?: string;
  folder?: string;
}

interface OpsFailedPayload {
  kind?: string;
  message?: string;
  code?: string;
  draftId?: number;
  change?: UndoneChange;
}

/** An undone change by the name its button has in the window. */
const kUndoneActionKeys: Record<string, string> = {
  star: 'reading.star',
  unstar: 'reading.unstar',
  read: 'reading.mark_read',
  unread: 'reading.mark_unread',
  move: 'reading.move',
  delete: 'reading.delete',
  archive: 'reading.archive',
  junk: 'reading.spam',
  rename_folder: 'folder.rename',
  delete_folder: 'folder.delete',
};

/** What an undone change was made to: the folder, the message by its subject, or the messages by their count. */
function undoneTarget(change: UndoneChange): NoticePart {
  const folder = change.folder ?? '';
  if (change.messages === undefined) return { key: 'ops.undone_folder', params: { folder } };
  if (change.messages === 1 && change.subject !== undefined) {
    return change.subject
      ? { key: 'ops.undone_message', params: { subject: change.subject } }
      : { key: 'ops.undone_untitled' };
  }
  return { key: 'ops.undone_messages', params: { n: change.messages, folder } };
}

export class MailStore {
  #booted = $state(false);
  #bootLoading: Promise<void> = Promise.resolve();
  #accounts = $state.raw<Account[]>([]);
  #activeId = $state<string | null>(null);
  #folders = $state.raw<Folder[]>([]);
  #threads = $state.raw<ThreadRow[]>([]);
  // The rows the list shows while it filters them, in its order; null while it shows them all.
  #shown = $state.raw<ThreadRow[] | null>(null);
  #selectedFolderId = $state<number | null>(null);
  selectedThreadId = $state<number | null>(null);
  selectedMessageId = $state<number | null>(null);
  #groupThreads = $state(true);
  #syncState = $state<SyncState>('idle');
  #syncMessage = $state<string | null>(null);
  #syncProgress = $state<{ done: number; total: number } | null>(null);
  #threadsLoading = $state(false);
  #selected = $state.raw(new Set<number>());
  #anchor: number | null = null;
  /**
   * Notices that stay until dismissed, the oldest shown first, and the latest passing one, shown
   * while none of those is there. A text key and parameters: localized when read, so that it
   * follows the interface language.
   */
  #stickyNotices = $state.raw<Notice[]>([]);
  #passingNotice = $state.raw<Notice | null>(null);
  /** Why each queued message (by draft id) could not go out yet, the latest last. */
  #waiting = $state.raw(new Map<number, WaitingSend>());
  #loadFailed = $state(false);

  #fetched = 0;
  #settings: Settings = {};
  #syncByAccount = new Map<string, SyncRecord>();
  #reloadWanted = false;
  #unlisten: (() => void)[] = [];
  /** The next page on its way, if one is. */
  #loadingMore: Promise<void> | null = null;
  #noticeTimer: ReturnType<typeof setTimeout> | null = null;
  // Numbers the loads that replace the rows (first pages and refreshes) so that only the
  // latest one lands; first pages also have their own count for `threadsLoading`.
  #listSeq = 0;
  #firstPageSeq = 0;
  // Counts the next pages appended: a refresh asked before one landed covers too few rows.
  #appended = 0;
  // The refresh on its way, and the one that follows it when asked for meanwhile.
  #refreshRun: Promise<void> | null = null;
  #refreshAgain: Promise<void> | null = null;
  // Numbers the folder list loads, and the latest whose answer is shown: an answer landing after
  // that of a later load is older, and dropped.
  #foldersSeq = 0;
  #landedFoldersSeq = 0;
  // Numbers the account list's loads and the changes made to it here, and the latest load: an
  // answer older than a later load is dropped, one older than a change made here is asked again.
  #accountsSeq = 0;
  #accountsLoad = 0;

  get booted() {
    return this.#booted;
  }
  get accounts() {
    return this.#accounts;
  }
  get activeAccountId() {
    return this.#activeId;
  }
  get account(): Account | null {
    return this.#accounts.find((a) => a.id === this.#activeId) ?? null;
  }
  get unified(): boolean {
    return this.#activeId === kAllInboxes && this.#accounts.length > 1;
  }
  get myEmails(): string[] {
    const shown = this.unified ? this.#accounts : this.#accounts.filter((a) => a.id === this.#activeId);
    return shown.map((a) => a.email.toLowerCase());
  }
  get folders() {
    return this.#folders;
  }
  get threads() {
    return this.#threads;
  }
  /**
   * The rows the list shows, in its order: the loaded rows, or those its filter lets through.
   * Keys that step from row to row and ticks that reach over rows go by these: a row the filter
   * hides is neither opened nor ticked unseen.
   */
  get shownRows(): ThreadRow[] {
    return this.#shown ?? this.#threads;
  }
  /** The list tells the rows its filter shows (null when it shows all loaded rows). */
  setShownRows(rows: ThreadRow[] | null): void {
    this.#shown = rows;
  }
  get selectedFolderId() {
    return this.#selectedFolderId;
  }
  get selectedFolder(): Folder | null {
    return this.#folders.find((f) => f.id === this.#selectedFolderId) ?? null;
  }
  get selectedThread(): ThreadRow | null {
    return this.#threads.find((r) => r.id === this.selectedThreadId) ?? null;
  }
  get selectedRows(): ThreadRow[] {
    const keys = this.#selected;
    return this.#threads.filter((r) => keys.has(rowKey(r)));
  }
  get selectionCount(): number {
    return this.selectedRows.length;
  }
  get selecting(): boolean {
    return this.#selected.size > 0;
  }
  get selectionSpansAccounts(): boolean {
    const rows = this.selectedRows;
    return rows.length > 1 && rows.some((r) => r.accountId !== rows[0].accountId);
  }
  get syncState() {
    return this.#syncState;
  }
  get syncMessage() {
    return this.#syncMessage;
  }
  get syncProgress() {
    return this.#syncProgress;
  }
  get #notice(): Notice | null {
    return this.#stickyNotices[0] ?? this.#passingNotice;
  }
  get opError(): string | null {
    const notice = this.#notice;
    if (!notice) return null;
    const params = { ...notice.params };
    for (const [name, part] of Object.entries(notice.parts ?? {})) params[name] = localize(part.key, part.params);
    return localize(notice.key, params);
  }
  /** What the native side said about the failure in the notice, when it said something. */
  get opErrorDetail(): string | null {
    return this.#notice?.detail ?? null;
  }
  /** While queued messages wait to be tried again: the one that waited last, by its subject, and why. */
  get sendWaiting(): string | null {
    const all = [...this.#waiting.values()];
    const last = all[all.length - 1];
    if (!last) return null;
    return last.subject
      ? localize('ops.send_waiting', { subject: last.subject, reason: last.reason })
      : localize('ops.send_waiting_untitled', { reason: last.reason });
  }
  get threadsLoading() {
    return this.#threadsLoading;
  }
  get loadFailed() {
    return this.#loadFailed;
  }
  get groupThreads() {
    return this.#groupThreads;
  }

  /**
   * Loads settings and accounts and picks the active account; the folders, rows and a pending
   * open target follow without being awaited. Rejects when settings or accounts cannot be read.
   */
  async boot(): Promise<void> {
    this.#listen();
    // Both asked at once: the start waits for the slower of the two, not for both in a row.
    const [read, accounts] = await Promise.all([api.getSettings(), api.listAccounts()]);
    const settings: Settings = read ?? {};
    this.#settings = settings;
    this.#groupThreads = settings.group_threads !== 'off';
    this.#accounts = (accounts ?? []) as Account[];
    const stored = settings.active_account;
    if (stored && this.#accounts.some((a) => a.id === stored)) this.#activeId = stored;
    else if (this.#accounts.length > 1) this.#activeId = kAllInboxes;
    else this.#activeId = this.#accounts[0]?.id ?? null;
    // A state reported before the accounts were known (the first round at start-up) shows now.
    this.#showActiveSync();
    this.#booted = true;
    if (this.#activeId !== null) {
      this.#threadsLoading = true;
      this.#bootLoading = this.#bootLoad();
    }
  }

  /** The boot's first load of folders and rows once `boot` has started it; settled before. */
  get bootLoading(): Promise<void> {
    return this.#bootLoading;
  }

  async #bootLoad(): Promise<void> {
    try {
      await this.#reloadFolders();
      const target = await api.takePendingOpen();
      if (target) await this.openLocation(target.folderId, target.threadId, target.messageId);
    } catch {
      this.noteError('ops.failed');
    }
    this.#threadsLoading = false;
    if (this.#reloadWanted) {
      this.#reloadWanted = false;
      await this.retryLoad();
    }
  }

  async #reloadFolders(): Promise<void> {
    const id = this.#activeId;
    if (id === null) {
      this.#reloadWanted = true;
      return;
    }
    const seq = ++this.#foldersSeq;
    let list: Folder[];
    try {
      list = ((id === kAllInboxes ? await api.listUnifiedFolders() : await api.listFolders(id)) ?? []) as Folder[];
    } catch (e) {
      this.#failLoad(e);
      return;
    }
    if (this.#activeId !== id || seq < this.#landedFoldersSeq) return;
    this.#landedFoldersSeq = seq;
    this.#folders = list;
    const sel = this.#selectedFolderId;
    if (sel === null || !list.some((f) => f.id === sel)) {
      const inbox = list.find((f) => f.role === 'inbox');
      if (inbox) await this.selectFolder(inbox.id);
    }
  }

  #failLoad(e: unknown): void {
    this.#loadFailed = true;
    reportError('mail.load', e);
  }

  #loadPage(folderId: number, offset: number, limit = kPageSize): Promise<ThreadRow[]> {
    const group = this.#groupThreads;
    let call: Promise<unknown[]>;
    if (folderId < 0) {
      const f = this.#folders.find((x) => x.id === folderId);
      if (!f) return Promise.resolve([]);
      const label = f.role ? null : f.displayName;
      call = group
        ? api.listUnifiedThreads(f.role, label, offset, limit)
        : api.listUnifiedMessages(f.role, label, offset, limit);
    } else {
      call = group ? api.listThreads(folderId, offset, limit) : api.listMessages(folderId, offset, limit);
    }
    return call.then((rows) => (rows ?? []) as ThreadRow[]);
  }

  #closeConversation(): void {
    this.selectedThreadId = null;
    this.selectedMessageId = null;
  }

  // Loads the selected folder's first page under `threadsLoading`; a failure empties the list.
  async #loadFirstPage(): Promise<void> {
    const folderId = this.#selectedFolderId;
    if (folderId === null) return;
    const seq = ++this.#listSeq;
    const page = ++this.#firstPageSeq;
    this.#threadsLoading = true;
    this.#threads = [];
    this.#fetched = 0;
    try {
      const rows = await this.#loadPage(folderId, 0);
      if (seq !== this.#listSeq) return;
      this.#threads = rows;
      this.#fetched = rows.length;
      this.#loadFailed = false;
    } catch (e) {
      if (seq !== this.#listSeq) return;
      this.#failLoad(e);
    } finally {
      if (page === this.#firstPageSeq) this.#threadsLoading = false;
    }
  }

  async selectFolder(folderId: number): Promise<void> {
    this.#selectedFolderId = folderId;
    this.#closeConversation();
    this.clearSelection();
    await this.#loadFirstPage();
  }

  /**
   * Reloads the rows shown from the start (whole pages, at most 500; those after them stay). One
   * reload runs at a time: asked again meanwhile (a held J marks a conversation read at every
   * press, and each mark asks), one more follows it, for all who asked, instead of one each.
   */
  refreshThreads(): Promise<void> {
    if (this.#refreshRun) {
      this.#refreshAgain ??= this.#refreshRun.then(() => {
        this.#refreshAgain = null;
        return this.refreshThreads();
      });
      return this.#refreshAgain;
    }
    const run = this.#refreshOnce().finally(() => {
      this.#refreshRun = null;
    });
    this.#refreshRun = run;
    return run;
  }

  async #refreshOnce(): Promise<void> {
    const folderId = this.#selectedFolderId;
    if (folderId === null) {
      this.#reloadWanted = true;
      return;
    }
    const group = this.#groupThreads;
    const seq = ++this.#listSeq;
    const appended = this.#appended;
    const limit = Math.min(
      kLargestRefresh,
      Math.max(kPageSize, Math.ceil(this.#threads.length / kPageSize) * kPageSize),
    );
    let top: { rows: ThreadRow[]; whole: boolean };
    try {
      top = await this.#loadTop(folderId, limit, seq);
    } catch (e) {
      this.#failLoad(e);
      return;
    }
    if (seq !== this.#listSeq || folderId !== this.#selectedFolderId || group !== this.#groupThreads) return;
    // A next page landed meanwhile: these rows would take it away from under the user.
    if (appended !== this.#appended && this.#threads.length > limit) return this.#refreshOnce();
    // Rows loaded past the refreshed ones (beyond the largest refresh) stay as well: taking them
    // away would take the open row from under the user, who may be stepping through them with J.
    const fresh = new Set(top.rows.map(rowKey));
    const beyond = top.whole ? this.#threads.slice(limit).filter((r) => !fresh.has(rowKey(r))) : [];
    const rows = [...top.rows, ...beyond];
    this.#threads = rows;
    this.#fetched = rows.length;
    this.#loadFailed = false;
    const present = new Set(rows.map(rowKey));
    this.#setTicks([...this.#selected].filter((k) => present.has(k)));
    if (this.#anchor !== null && !present.has(this.#anchor)) this.#anchor = null;
  }

  /**
   * The first `limit` rows of the folder, each once, read in pages the native side answers in full;
   * `whole` when every page came full (the folder goes on past them). Stops early once a later
   * load of the list makes this one stale.
   */
  async #loadTop(folderId: number, limit: number, seq: number): Promise<{ rows: ThreadRow[]; whole: boolean }> {
    const rows: ThreadRow[] = [];
    const seen = new Set<number>();
    for (let offset = 0; offset < limit && seq === this.#listSeq; offset += kLargestPage) {
      const want = Math.min(kLargestPage, limit - offset);
      const page = await this.#loadPage(folderId, offset, want);
      for (const row of page) {
        if (seen.has(rowKey(row))) continue;
        seen.add(rowKey(row));
        rows.push(row);
      }
      if (page.length < want) return { rows, whole: false };
    }
    return { rows, whole: true };
  }

  /**
   * Appends the next page; one at a time: asked again while one is on its way, answers that one.
   * Failures reach the caller.
   */
  loadMoreThreads(): Promise<void> {
    if (this.#selectedFolderId === null) return Promise.resolve();
    this.#loadingMore ??= this.#loadNextPage(this.#selectedFolderId).finally(() => (this.#loadingMore = null));
    return this.#loadingMore;
  }

  async #loadNextPage(folderId: number): Promise<void> {
    const group = this.#groupThreads;
    const rows = await this.#loadPage(folderId, this.#fetched);
    if (folderId !== this.#selectedFolderId || group !== this.#groupThreads) return;
    this.#fetched += rows.length;
    const shown = new Set(this.#threads.map(rowKey));
    const fresh = rows.filter((r) => !shown.has(rowKey(r)));
    if (fresh.length) {
      this.#threads = [...this.#threads, ...fresh];
      this.#appended++;
    }
  }

  async setGroupThreads(group: boolean): Promise<void> {
    if (group === this.#groupThreads) return;
    this.#groupThreads = group;
    this.#closeConversation();
    this.clearSelection();
    await this.#loadFirstPage();
  }

  async switchAccount(id: string): Promise<void> {
    const allowed = id === kAllInboxes ? this.#accounts.length > 1 : this.#accounts.some((a) => a.id === id);
    if (!allowed || id === this.#activeId) return;
    this.#activeId = id;
    this.#listSeq++;
    this.#selectedFolderId = null;
    this.#closeConversation();
    this.#folders = [];
    this.#threads = [];
    this.#fetched = 0;
    this.clearSelection();
    this.#syncProgress = null;
    this.#showActiveSync();
    api.setSetting('active_account', id).catch(() => {});
    await this.#reloadFolders();
  }

  async openLocation(folderId: number, threadId: number | null, messageId: number | null): Promise<void> {
    if (this.unified) {
      let ref: FolderRef;
      try {
        ref = (await api.folderRef(folderId)) as FolderRef;
      } catch {
        return;
      }
      const name = ref.displayName.toLowerCase();
      const merged = this.#folders.find((f) =>
        ref.role ? f.role === ref.role : !f.role && f.displayName.toLowerCase() === name,
      );
      if (!merged) return;
      if (merged.id !== this.#selectedFolderId) await this.selectFolder(merged.id);
    } else {
      if (!this.#folders.some((f) => f.id === folderId)) {
        let accountId: string;
        try {
          accountId = await api.folderAccountId(folderId);
        } catch {
          return;
        }
        await this.switchAccount(accountId);
      }
      if (folderId !== this.#selectedFolderId) await this.selectFolder(folderId);
    }
    if (threadId !== null && threadId !== undefined) {
      this.selectedThreadId = threadId;
      this.selectedMessageId = this.#groupThreads ? null : messageId;
    }
  }

  /** Asks the active account's engine (every engine in the all-inboxes view) to sync now. */
  syncNow(): Promise<null> {
    return api.syncNow(this.unified ? null : this.#activeId);
  }

  /** Reloads the folders, then the rows. */
  async retryLoad(): Promise<void> {
    await this.#reloadFolders();
    await this.refreshThreads();
  }

  // Ticks

  #setTicks(keys: Iterable<number>): void {
    this.#selected = new Set(keys);
  }

  isSelected(key: number): boolean {
    return this.#selected.has(key);
  }

  rowKeysForThread(threadId: number): number[] {
    return this.#threads.filter((r) => r.id === threadId).map(rowKey);
  }

  /** Flips one tick, or with `range` ticks every row shown from the anchor to `key`. */
  toggleRow(key: number, range = false): void {
    const keys = this.shownRows.map(rowKey);
    const from = this.#anchor === null ? -1 : keys.indexOf(this.#anchor);
    const to = keys.indexOf(key);
    const next = new Set(this.#selected);
    if (range && this.#anchor !== key && from >= 0 && to >= 0) {
      const [lo, hi] = from < to ? [from, to] : [to, from];
      for (let i = lo; i <= hi; i++) next.add(keys[i]);
    } else if (next.has(key)) {
      next.delete(key);
    } else {
      next.add(key);
    }
    this.#anchor = key;
    this.#selected = next;
  }

  /** Ticks every loaded row the list shows. */
  selectAllLoaded(): void {
    this.#setTicks(this.shownRows.map(rowKey));
    this.#anchor = null;
  }

  clearSelection(): void {
    if (this.#selected.size) this.#selected = new Set();
    this.#anchor = null;
  }

  /** The message ids behind rows: message rows directly, conversations in chunks of 500. */
  async messageIdsOfRows(rows: ThreadRow[]): Promise<number[]> {
    const ids = rows.filter((r) => r.messageId !== null).map((r) => r.messageId as number);
    const threads = rows.filter((r) => r.messageId === null).map((r) => r.id);
    for (let i = 0; i < threads.length; i += kBulkChunk) {
      ids.push(...((await api.threadMessageIdsBulk(threads.slice(i, i + kBulkChunk))) ?? []));
    }
    return ids;
  }

  /**
   * Follows a mailbox command sent without waiting. Its later failures on the server come back
   * as `ops:failed`; when the call itself rejects the native side has applied nothing, so the
   * notice shows and the lists reload to the true state.
   */
  sendChange(call: Promise<unknown>): void {
    call.catch((e) => {
      reportError('mail.action', e);
      this.noteError('ops.failed');
      void this.retryLoad();
    });
  }

  async applyToSelection(action: BulkAction): Promise<void> {
    const rows = this.selectedRows;
    if (!rows.length) return;
    const keys = rows.map(rowKey);
    const ids = await this.messageIdsOfRows(rows);
    if (!ids.length) return;
    if (action === 'read') {
      const read = rows.some((r) => !r.isRead);
      this.patchRows(keys, { isRead: read });
      this.sendChange(api.markRead(ids, read));
    } else {
      this.removeRowsFromList(keys);
      const call =
        action === 'archive'
          ? api.archiveMessages(ids)
          : action === 'delete'
            ? api.deleteMessages(ids)
            : api.reportSpam(ids);
      this.sendChange(call);
    }
    this.clearSelection();
  }

  /** Opens the move picker for the selected rows at once; their messages follow. */
  openMoveForSelection(): void {
    const rows = this.selectedRows;
    if (!rows.length || this.selectionSpansAccounts) return;
    ui.openMove({ rowKeys: rows.map(rowKey), messageIds: this.messageIdsOfRows(rows) });
  }

  // Row edits

  removeThreadFromList(threadId: number): void {
    if (this.selectedThreadId === threadId) this.#closeConversation();
    this.removeRowsFromList(this.rowKeysForThread(threadId));
  }

  removeRowsFromList(keys: number[]): void {
    const gone = new Set(keys);
    const removed = this.#threads.filter((r) => gone.has(rowKey(r)));
    if (!removed.length) return;
    if (
      removed.some(
        (r) => r.id === this.selectedThreadId && (r.messageId === null || r.messageId === this.selectedMessageId),
      )
    ) {
      this.#closeConversation();
    }
    this.#threads = this.#threads.filter((r) => !gone.has(rowKey(r)));
    // The native side drops these rows at once, so the next page starts that much earlier.
    this.#fetched = Math.max(0, this.#fetched - removed.length);
    if ([...this.#selected].some((k) => gone.has(k))) this.#setTicks([...this.#selected].filter((k) => !gone.has(k)));
    if (this.#anchor !== null && gone.has(this.#anchor)) this.#anchor = null;
  }

  patchThreadRow(threadId: number, fields: Partial<ThreadRow>): void {
    this.#threads = this.#threads.map((r) => (r.id === threadId ? { ...r, ...fields } : r));
  }

  patchRows(keys: number[], fields: Partial<ThreadRow>): void {
    const set = new Set(keys);
    this.#threads = this.#threads.map((r) => (set.has(rowKey(r)) ? { ...r, ...fields } : r));
  }

  // Accounts

  #reloadAccounts(): void {
    const seq = ++this.#accountsSeq;
    this.#accountsLoad = seq;
    api.listAccounts().then(
      (list) => {
        if (seq === this.#accountsSeq) this.#accounts = (list ?? []) as Account[];
        else if (seq === this.#accountsLoad) this.#reloadAccounts();
      },
      () => {},
    );
  }

  accountUpdated(account: Account): void {
    this.#accountsSeq++;
    this.#accounts = this.#accounts.map((a) => (a.id === account.id ? account : a));
  }

  /** Shows a new account; one the list already holds (reloaded meanwhile) is replaced, not repeated. */
  async accountAdded(account: Account): Promise<void> {
    const known = this.#accounts.some((a) => a.id === account.id);
    this.#accountsSeq++;
    this.#accounts = known
      ? this.#accounts.map((a) => (a.id === account.id ? account : a))
      : [...this.#accounts, account];
    if (this.unified) await this.retryLoad();
    else await this.switchAccount(this.#accounts.length > 1 ? kAllInboxes : account.id);
  }

  async accountRemoved(id: string): Promise<void> {
    const wasActive = this.#activeId === id;
    const wasAll = this.#activeId === kAllInboxes;
    this.#accountsSeq++;
    this.#accounts = this.#accounts.filter((a) => a.id !== id);
    this.#syncByAccount.delete(id);
    const left = this.#accounts;
    if (!left.length) {
      location.reload();
      return;
    }
    if (wasActive) {
      this.#activeId = null;
      await this.switchAccount(left.length > 1 ? kAllInboxes : left[0].id);
    } else if (wasAll) {
      if (left.length === 1) await this.switchAccount(left[0].id);
      else await this.retryLoad();
    }
  }

  /** The account's letter and colour (1 to 5) for the all-inboxes view. */
  accountBadge(accountId: string): { letter: string; colour: number } | null {
    const i = this.#accounts.findIndex((a) => a.id === accountId);
    if (i < 0) return null;
    const letter = this.#accounts[i].email.charAt(0).toLowerCase() || '?';
    return { letter, colour: (i % 5) + 1 };
  }

  /** The account a new message is written from. */
  composeAccountId(): string | null {
    if (!this.unified) return this.#activeId;
    const last = this.#settings.last_from_account;
    if (last && this.#accounts.some((a) => a.id === last)) return last;
    return this.#accounts[0]?.id ?? null;
  }

  // Operation notice

  /**
   * Shows the notice with the text `key` for 6 s, or until it is dismissed when `sticky`. A sticky
   * notice is one the user may have to act on: no later notice replaces it, and several are shown
   * one after the other. A notice can come before the interface language is known (a failure at
   * start-up): its text is looked up when shown.
   */
  noteError(
    key: string,
    options: {
      params?: Record<string, unknown>;
      parts?: Record<string, NoticePart>;
      detail?: string | null;
      sticky?: boolean;
    } = {},
  ): void {
    const notice: Notice = { key, params: options.params, parts: options.parts, detail: options.detail ?? null };
    if (options.sticky) {
      this.#stickyNotices = [...this.#stickyNotices, notice];
      return;
    }
    this.#passingNotice = notice;
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
    this.#noticeTimer = setTimeout(() => this.#dropPassingNotice(), kNoticeMs);
  }

  /** Dismisses the notice shown; the next one waiting, if any, takes its place. */
  dismissOpError(): void {
    if (this.#stickyNotices.length > 0) {
      this.#stickyNotices = this.#stickyNotices.slice(1);
    } else {
      this.#dropPassingNotice();
    }
  }

  #dropPassingNotice(): void {
    this.#passingNotice = null;
    if (this.#noticeTimer) clearTimeout(this.#noticeTimer);
    this.#noticeTimer = null;
  }

  // What became of a message stays on screen until dismissed: the user may have to act on it (mend
  // it in Drafts, look in Sent before sending it again, not send it again). So does a change the
  // server refused, which the window shows undone: the user may want to make it again.
  #noteFailure(p: OpsFailedPayload | null): void {
    const kind = p?.kind ?? '';
    const code = p?.code ?? '';
    if (p?.draftId !== undefined) this.#setWaiting(p.draftId, null);
    const action = p?.change?.action === undefined ? undefined : kUndoneActionKeys[p.change.action];
    if (p?.change && action) {
      const reason = p.message ?? '';
      this.noteError('ops.undone', {
        params: { reason },
        parts: { action: { key: action }, target: undoneTarget(p.change) },
        detail: reason || null,
        sticky: true,
      });
      return;
    }
    let key: string | undefined = kSentOutcomeKeys[code];
    if (!key && kind === 'send') key = code === 'send_refused' ? 'ops.send_refused' : 'ops.send_failed';
    if (!key) {
      this.noteError(kOpsFailedKeys[kind] ?? 'ops.failed');
      return;
    }
    const reason = p?.message ?? '';
    this.noteError(key, { params: { reason }, detail: reason || null, sticky: true });
  }

  #setWaiting(draftId: number, waiting: WaitingSend | null): void {
    if (waiting === null && !this.#waiting.has(draftId)) return;
    const next = new Map(this.#waiting);
    next.delete(draftId);
    if (waiting !== null) next.set(draftId, waiting);
    this.#waiting = next;
  }

  // Sync state

  /** Shows the state last reported for the active account, or the combined one of all inboxes. */
  #showActiveSync(): void {
    if (this.unified) return this.#showCombinedSync();
    const record = this.#activeId === null ? undefined : this.#syncByAccount.get(this.#activeId);
    this.#setSync(record?.state ?? 'idle', record?.message ?? null);
  }

  #showCombinedSync(): void {
    const records = this.#accounts.map((a) => this.#syncByAccount.get(a.id));
    const shown = records.find((r) => r?.state === 'syncing') ?? records.find((r) => r?.state === 'error') ?? null;
    this.#setSync(shown?.state ?? 'idle', shown?.message ?? null);
  }

  #setSync(state: SyncState, message: string | null): void {
    if (state !== 'syncing') this.#syncProgress = null;
    this.#syncState = state;
    this.#syncMessage = message;
  }

  // Events

  /** Removes the event listeners (the window's store keeps them for the page's life). */
  stop(): void {
    for (const off of this.#unlisten.splice(0)) off();
    this.dismissOpError();
  }

  #listen(): void {
    if (this.#unlisten.length) return;
    const on = <T>(event: string, handler: (payload: T) => void) => this.#unlisten.push(listen<T>(event, handler));
    on('folders:updated', () => void this.#reloadFolders());
    on('accounts:updated', () => this.#reloadAccounts());
    on<{ folderId?: number | null } | null>('mail:updated', (p) => {
      const folderId = p?.folderId;
      if (folderId === undefined || folderId === null || this.unified || folderId === this.#selectedFolderId) {
        void this.refreshThreads();
      }
      void this.#reloadFolders();
    });
    on('window:shown', () => {
      if (this.#loadFailed || this.#threads.length === 0) void this.retryLoad();
    });
    on<OpenLocation>('mail:open-thread', (p) => {
      if (p) void this.openLocation(p.folderId, p.threadId, p.messageId);
    });
    on<{ accountId?: string | null; state: SyncState; message?: string | null }>('sync:status', (p) => {
      if (!p) return;
      const record = { state: p.state, message: p.message ?? null };
      if (p.accountId) this.#syncByAccount.set(p.accountId, record);
      if (this.unified) this.#showCombinedSync();
      else if (!p.accountId || p.accountId === this.#activeId) this.#setSync(record.state, record.message);
    });
    on<{ folderId: number; done: number; total: number }>('sync:progress', (p) => {
      if (p && p.folderId === this.#selectedFolderId) this.#syncProgress = { done: p.done, total: p.total };
    });
    on<OpsFailedPayload | null>('ops:failed', (p) => {
      this.#noteFailure(p);
      void this.refreshThreads();
      void this.#reloadFolders();
    });
    on<{ draftId: number; message?: string; subject?: string } | null>('send:waiting', (p) => {
      if (p) this.#setWaiting(p.draftId, { subject: p.subject ?? '', reason: p.message ?? '' });
    });
    on<{ draftId: number } | null>('mail:sent', (p) => {
      if (p) this.#setWaiting(p.draftId, null);
    });
  }
}

/** The main window's mailbox. */
export const mail = new MailStore();
