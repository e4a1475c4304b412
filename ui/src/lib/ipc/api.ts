// One wrapper per native command, so screens never spell command names or argument keys.
// Wrappers do not catch: each caller decides what a rejection means.

import { Channel, invoke } from './bridge';
import type {
  Address,
  AiKeyStatus,
  Citation,
  Draft,
  DownloadEvent,
  ModelOption,
  OpenLocation,
  Settings,
} from './types';

/**
 * Invokes a command that streams on `channel`. A rejected call sends nothing more on it (the
 * native side ends a channel it took with an end marker, but a call the shell refused never
 * reached a command), so the channel is released here.
 */
export function invokeWithChannel<T>(
  channel: Pick<Channel, 'close'>,
  cmd: string,
  args: Record<string, unknown>,
): Promise<T> {
  return invoke<T>(cmd, args).catch((e: unknown) => {
    channel.close();
    throw e;
  });
}

type Id = number;
type Ids = Id[];

/** The general command wrappers. */
export const api = {
  autoconfigLookup: (email: string) => invoke('autoconfig_lookup', { email }),
  googleOauthAvailable: () => invoke('google_oauth_available'),
  microsoftOauthAvailable: () => invoke('microsoft_oauth_available'),
  listAccounts: () => invoke<unknown[]>('list_accounts'),
  addAccount: (input: unknown, password: string) => invoke('add_account', { input, password }),
  startGoogleOauth: () => invoke('start_google_oauth'),
  startMicrosoftOauth: () => invoke('start_microsoft_oauth'),
  updateAccountIdentity: (accountId: string, displayName: string, signature: string) =>
    invoke('update_account_identity', { accountId, displayName, signature }),
  removeAccount: (accountId: string) => invoke<null>('remove_account', { accountId }),
  inboxUnreadCounts: () => invoke<Record<string, number>>('inbox_unread_counts'),
  listFolders: (accountId: string) => invoke<unknown[]>('list_folders', { accountId }),
  folderAccountId: (folderId: Id) => invoke<string>('folder_account_id', { folderId }),
  listThreads: (folderId: Id, offset = 0, limit = 100) =>
    invoke<unknown[]>('list_threads', { folderId, offset, limit }),
  listMessages: (folderId: Id, offset = 0, limit = 100) =>
    invoke<unknown[]>('list_messages', { folderId, offset, limit }),
  listUnifiedFolders: () => invoke<unknown[]>('list_unified_folders'),
  listUnifiedThreads: (role: string | null, label: string | null, offset = 0, limit = 100) =>
    invoke<unknown[]>('list_unified_threads', { role, label, offset, limit }),
  listUnifiedMessages: (role: string | null, label: string | null, offset = 0, limit = 100) =>
    invoke<unknown[]>('list_unified_messages', { role, label, offset, limit }),
  folderRef: (folderId: Id) => invoke('folder_ref', { folderId }),
  getThread: (threadId: Id) => invoke('get_thread', { threadId }),
  getMessageBody: (messageId: Id, showImages: boolean | null = null, translated: boolean | null = null) =>
    invoke('get_message_body', { messageId, showImages, translated }),
  allowRemoteImages: (senderAddr: string) => invoke<null>('allow_remote_images', { senderAddr }),
  markRead: (messageIds: Ids, read: boolean) => invoke<null>('mark_read', { messageIds, read }),
  setStarred: (messageIds: Ids, starred: boolean) => invoke<null>('set_starred', { messageIds, starred }),
  archiveMessages: (messageIds: Ids) => invoke<null>('archive_messages', { messageIds }),
  deleteMessages: (messageIds: Ids) => invoke<null>('delete_messages', { messageIds }),
  reportSpam: (messageIds: Ids) => invoke<null>('report_spam', { messageIds }),
  moveTargets: (messageIds: Ids) => invoke<unknown[]>('move_targets', { messageIds }),
  moveMessages: (messageIds: Ids, destFolderId: Id | null, newFolderName: string | null = null) =>
    invoke<null>('move_messages', { messageIds, destFolderId, newFolderName }),
  folderMessageCount: (folderId: Id) => invoke<number>('folder_message_count', { folderId }),
  renameFolder: (folderId: Id, newName: string) => invoke<null>('rename_folder', { folderId, newName }),
  deleteFolder: (folderId: Id) => invoke<null>('delete_folder', { folderId }),
  unsubscribe: (messageId: Id) => invoke<'submitted' | 'opened'>('unsubscribe', { messageId }),
  saveAttachment: (attachmentId: Id) => invoke<null>('save_attachment', { attachmentId }),
  openAttachment: (attachmentId: Id) => invoke<null>('open_attachment', { attachmentId }),
  syncNow: (accountId: string | null = null) => invoke<null>('sync_now', { accountId }),
  takePendingOpen: () => invoke<OpenLocation | null>('take_pending_open'),
  rsvpInvite: (messageId: Id, response: 'accepted' | 'declined' | 'tentative') =>
    invoke<null>('rsvp_invite', { messageId, response }),
  openInviteIcs: (messageId: Id) => invoke<null>('open_invite_ics', { messageId }),
  searchMessages: (query: string, limit = 20, accountId: string | null = null) =>
    invoke<unknown[]>('search_messages', { query, limit, accountId }),
  prefetchSearchBodies: (messageIds: Ids) => invoke<null>('prefetch_search_bodies', { messageIds }),
  threadMessageIds: (threadId: Id) => invoke<Ids>('thread_message_ids', { threadId }),
  threadMessageIdsBulk: (threadIds: Ids) => invoke<Ids>('thread_message_ids_bulk', { threadIds }),
  createDraft: (accountId: string | null = null) => invoke<Draft>('create_draft', { accountId }),
  getDraft: (draftId: Id) => invoke<Draft>('get_draft', { draftId }),
  updateDraft: (draft: Draft) => invoke<null>('update_draft', { draft }),
  setDraftAccount: (draftId: Id, accountId: string, body: string) =>
    invoke<{ body: string }>('set_draft_account', { draftId, accountId, body }),
  saveServerDraft: (draft: Draft) => invoke<null>('save_server_draft', { draft }),
  editDraft: (messageId: Id) => invoke<Draft>('edit_draft', { messageId }),
  deleteDraft: (draftId: Id) => invoke<null>('delete_draft', { draftId }),
  getReplyTemplate: (messageId: Id, mode: 'reply' | 'reply_all' | 'forward') =>
    invoke<Draft>('get_reply_template', { messageId, mode }),
  sendDraft: (draftId: Id) => invoke<null>('send_draft', { draftId }),
  addDraftAttachment: (draftId: Id, filename: string, mimeType: string, data: Uint8Array) =>
    invoke('add_draft_attachment', { draftId, filename, mimeType, data }),
  listDraftAttachments: (draftId: Id) => invoke<unknown[]>('list_draft_attachments', { draftId }),
  removeDraftAttachment: (attachmentId: Id) => invoke<null>('remove_draft_attachment', { attachmentId }),
  openComposeWindow: (draftId: Id) => invoke<null>('open_compose_window', { draftId }),
  openThreadInMain: (folderId: Id, threadId: Id | null, messageId: Id) =>
    invoke<null>('open_thread_in_main', { folderId, threadId, messageId }),
  suggestAddresses: (query: string) => invoke<Address[]>('suggest_addresses', { query }),
  getSettings: () => invoke<Settings>('get_settings'),
  setSetting: (key: string, value: string) => invoke<null>('set_setting', { key, value }),
  logFrontendError: (message: string) => invoke<null>('log_frontend_error', { message }),
  openCredentialManager: () => invoke<null>('open_credential_manager'),
  updateStatus: () => invoke('tavrin_update_status'),
  checkUpdate: () => invoke('tavrin_update_check'),
  downloadUpdate: (onEvent: (event: DownloadEvent) => void) => {
    const channel = new Channel<DownloadEvent>(onEvent);
    return invokeWithChannel(channel, 'tavrin_update_download', { onEvent: channel });
  },
  installUpdate: () => invoke<null>('tavrin_update_install'),
};

/** The AI key and AI window commands. */
export const aiApi = {
  openWindow: (sessionId: Id, title: string) => invoke<null>('open_ai_window', { sessionId, title }),
  setKey: (provider: string, key: string) => invoke<null>('ai_set_key', { provider, key }),
  setCustom: (baseUrl: string, key: string, model: string) => invoke<null>('ai_set_custom', { baseUrl, key, model }),
  keyStatus: () => invoke<AiKeyStatus>('ai_key_status'),
  clearKey: (provider: string) => invoke<null>('ai_clear_key', { provider }),
  orModels: () => invoke<ModelOption[]>('openrouter_models'),
  ollamaModels: (url: string) => invoke<ModelOption[]>('ollama_models', { url }),
  /** The citation as it opens now (its message's conversation), or null once it is gone. */
  citation: (citation: Citation) => invoke<Citation | null>('ai_citation', { citation }),
};

/** The product commands. */
export const productApi = {
  status: () => invoke('chatgpt_status'),
  connect: (newAccount = false) => invoke('chatgpt_connect', { newAccount }),
  disconnect: () => invoke<null>('chatgpt_disconnect'),
  models: () => invoke<unknown[]>('chatgpt_models'),
  insights: (ids: Ids, folderId: Id | null = null) => invoke('tavrin_insights', { ids, folderId }),
  replied: (ids: Ids) => invoke<Ids>('tavrin_replied', { ids }),
  triageStatus: (accountId: string) => invoke('tavrin_triage_status', { accountId }),
  configureTriage: (accountId: string, enabled: boolean, followupHours: number) =>
    invoke('tavrin_triage_configure', { accountId, enabled, followupHours }),
  analyze: (messageId: Id) => invoke('analyze_post', { messageId }),
  category: (messageId: Id, category: string) => invoke<null>('tavrin_category', { messageId, category }),
  reply: (messageId: Id, direction: string) => invoke<string>('tavrin_reply', { messageId, direction }),
  askMailbox: (accountId: string, question: string) => invoke('tavrin_ask_mailbox', { accountId, question }),
  style: (accountId: string) => invoke<string>('tavrin_style', { accountId }),
  history: (accountId: string | null = null) => invoke<unknown[]>('tavrin_history', { accountId }),
  attach: (draftId: Id, attachmentId: Id) => invoke('tavrin_attach', { draftId, attachmentId }),
  findFiles: (accountId: string, query: string) =>
    invoke<unknown[]>('tavrin_file_find', { accountId, query, limit: 36 }),
  indexFile: (accountId: string, attachmentId: Id) => invoke('tavrin_file_index', { accountId, attachmentId }),
  indexFiles: (accountId: string) => invoke('tavrin_file_batch', { accountId }),
  backup: (password: string) => invoke<boolean>('tavrin_backup', { password }),
  restore: (password: string) => invoke<boolean>('tavrin_restore', { password }),
  report: (accountId: string | null = null) => invoke<boolean>('tavrin_report', { accountId }),
  archiveStatus: () => invoke('tavrin_archive_status'),
  archiveEnroll: () => invoke('tavrin_archive_enroll'),
  archiveRun: () => invoke('tavrin_archive_run'),
  reconnectMail: (accountId: string, password: string) => invoke('reconnect_password_account', { accountId, password }),
};

/** The product AI provider commands. */
export const providerApi = {
  status: () => invoke('tavrin_provider_status'),
  select: (provider: 'claude' | 'chatgpt') => invoke('tavrin_provider_select', { provider }),
  saveClaude: (key: string) => invoke('tavrin_claude_set_key', { key }),
  clearClaude: () => invoke('tavrin_claude_clear_key'),
  test: () => invoke<null>('tavrin_provider_test'),
  testMail: (accountId: string) => invoke('test_password_mail_connection', { accountId }),
};
