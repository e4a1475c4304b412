import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { aiApi, api, productApi, providerApi } from './api';
import { FakeShell, settle } from '../../test/fake-shell';
import type { Draft } from './types';

const draft: Draft = {
  id: 7,
  accountId: 'acc-1',
  replyToMessageId: null,
  mode: 'new',
  to: 'a@example.org',
  cc: '',
  bcc: '',
  subject: 'Hi',
  body: '<p>x</p>',
  originMessageId: null,
};

// [wrapper, call, command, arguments as sent, keys in order]
const kCases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ['autoconfigLookup', () => api.autoconfigLookup('a@b.c'), 'autoconfig_lookup', { email: 'a@b.c' }],
  ['googleOauthAvailable', () => api.googleOauthAvailable(), 'google_oauth_available', {}],
  ['microsoftOauthAvailable', () => api.microsoftOauthAvailable(), 'microsoft_oauth_available', {}],
  ['listAccounts', () => api.listAccounts(), 'list_accounts', {}],
  [
    'addAccount',
    () => api.addAccount({ email: 'a@b.c' }, 'pw'),
    'add_account',
    { input: { email: 'a@b.c' }, password: 'pw' },
  ],
  ['startGoogleOauth', () => api.startGoogleOauth(), 'start_google_oauth', {}],
  ['startMicrosoftOauth', () => api.startMicrosoftOauth(), 'start_microsoft_oauth', {}],
  [
    'updateAccountIdentity',
    () => api.updateAccountIdentity('acc', 'Ann', '--'),
    'update_account_identity',
    { accountId: 'acc', displayName: 'Ann', signature: '--' },
  ],
  ['removeAccount', () => api.removeAccount('acc'), 'remove_account', { accountId: 'acc' }],
  ['inboxUnreadCounts', () => api.inboxUnreadCounts(), 'inbox_unread_counts', {}],
  ['listFolders', () => api.listFolders('acc'), 'list_folders', { accountId: 'acc' }],
  ['folderAccountId', () => api.folderAccountId(3), 'folder_account_id', { folderId: 3 }],
  ['listThreads defaults', () => api.listThreads(3), 'list_threads', { folderId: 3, offset: 0, limit: 100 }],
  [
    'listThreads explicit',
    () => api.listThreads(-1, 200, 50),
    'list_threads',
    { folderId: -1, offset: 200, limit: 50 },
  ],
  ['listMessages defaults', () => api.listMessages(3), 'list_messages', { folderId: 3, offset: 0, limit: 100 }],
  ['listUnifiedFolders', () => api.listUnifiedFolders(), 'list_unified_folders', {}],
  [
    'listUnifiedThreads defaults',
    () => api.listUnifiedThreads('inbox', null),
    'list_unified_threads',
    { role: 'inbox', label: null, offset: 0, limit: 100 },
  ],
  [
    'listUnifiedMessages defaults',
    () => api.listUnifiedMessages(null, 'Work'),
    'list_unified_messages',
    { role: null, label: 'Work', offset: 0, limit: 100 },
  ],
  ['folderRef', () => api.folderRef(4), 'folder_ref', { folderId: 4 }],
  ['getThread', () => api.getThread(9), 'get_thread', { threadId: 9 }],
  [
    'getMessageBody defaults',
    () => api.getMessageBody(11),
    'get_message_body',
    { messageId: 11, showImages: null, translated: null },
  ],
  [
    'getMessageBody explicit',
    () => api.getMessageBody(11, true, false),
    'get_message_body',
    { messageId: 11, showImages: true, translated: false },
  ],
  ['allowRemoteImages', () => api.allowRemoteImages('x@y.z'), 'allow_remote_images', { senderAddr: 'x@y.z' }],
  ['markRead', () => api.markRead([1, 2], false), 'mark_read', { messageIds: [1, 2], read: false }],
  ['setStarred', () => api.setStarred([1], true), 'set_starred', { messageIds: [1], starred: true }],
  ['archiveMessages', () => api.archiveMessages([5]), 'archive_messages', { messageIds: [5] }],
  ['deleteMessages', () => api.deleteMessages([5]), 'delete_messages', { messageIds: [5] }],
  ['reportSpam', () => api.reportSpam([5]), 'report_spam', { messageIds: [5] }],
  ['moveTargets', () => api.moveTargets([5]), 'move_targets', { messageIds: [5] }],
  [
    'moveMessages default name',
    () => api.moveMessages([5], 8),
    'move_messages',
    { messageIds: [5], destFolderId: 8, newFolderName: null },
  ],
  [
    'moveMessages new folder',
    () => api.moveMessages([5], 8, 'New'),
    'move_messages',
    { messageIds: [5], destFolderId: 8, newFolderName: 'New' },
  ],
  ['folderMessageCount', () => api.folderMessageCount(8), 'folder_message_count', { folderId: 8 }],
  ['renameFolder', () => api.renameFolder(8, 'B'), 'rename_folder', { folderId: 8, newName: 'B' }],
  ['deleteFolder', () => api.deleteFolder(8), 'delete_folder', { folderId: 8 }],
  ['unsubscribe', () => api.unsubscribe(5), 'unsubscribe', { messageId: 5 }],
  ['saveAttachment', () => api.saveAttachment(6), 'save_attachment', { attachmentId: 6 }],
  ['openAttachment', () => api.openAttachment(6), 'open_attachment', { attachmentId: 6 }],
  ['syncNow default', () => api.syncNow(), 'sync_now', { accountId: null }],
  ['syncNow account', () => api.syncNow('acc'), 'sync_now', { accountId: 'acc' }],
  ['takePendingOpen', () => api.takePendingOpen(), 'take_pending_open', {}],
  ['rsvpInvite', () => api.rsvpInvite(5, 'tentative'), 'rsvp_invite', { messageId: 5, response: 'tentative' }],
  ['openInviteIcs', () => api.openInviteIcs(5), 'open_invite_ics', { messageId: 5 }],
  [
    'searchMessages defaults',
    () => api.searchMessages('q'),
    'search_messages',
    { query: 'q', limit: 20, accountId: null },
  ],
  [
    'searchMessages explicit',
    () => api.searchMessages('q', 5, 'acc'),
    'search_messages',
    { query: 'q', limit: 5, accountId: 'acc' },
  ],
  ['prefetchSearchBodies', () => api.prefetchSearchBodies([1]), 'prefetch_search_bodies', { messageIds: [1] }],
  ['threadMessageIds', () => api.threadMessageIds(9), 'thread_message_ids', { threadId: 9 }],
  ['threadMessageIdsBulk', () => api.threadMessageIdsBulk([9, 10]), 'thread_message_ids_bulk', { threadIds: [9, 10] }],
  ['createDraft default', () => api.createDraft(), 'create_draft', { accountId: null }],
  ['getDraft', () => api.getDraft(7), 'get_draft', { draftId: 7 }],
  ['updateDraft', () => api.updateDraft(draft), 'update_draft', { draft }],
  [
    'setDraftAccount',
    () => api.setDraftAccount(7, 'acc', 'b'),
    'set_draft_account',
    { draftId: 7, accountId: 'acc', body: 'b' },
  ],
  ['saveServerDraft', () => api.saveServerDraft(draft), 'save_server_draft', { draft }],
  ['editDraft', () => api.editDraft(5), 'edit_draft', { messageId: 5 }],
  ['deleteDraft', () => api.deleteDraft(7), 'delete_draft', { draftId: 7 }],
  [
    'getReplyTemplate',
    () => api.getReplyTemplate(5, 'reply_all'),
    'get_reply_template',
    { messageId: 5, mode: 'reply_all' },
  ],
  ['sendDraft', () => api.sendDraft(7), 'send_draft', { draftId: 7 }],
  [
    'addDraftAttachment',
    () => api.addDraftAttachment(7, 'a.txt', 'text/plain', new Uint8Array([104, 105])),
    'add_draft_attachment',
    { draftId: 7, filename: 'a.txt', mimeType: 'text/plain', data: [104, 105] },
  ],
  ['listDraftAttachments', () => api.listDraftAttachments(7), 'list_draft_attachments', { draftId: 7 }],
  ['removeDraftAttachment', () => api.removeDraftAttachment(3), 'remove_draft_attachment', { attachmentId: 3 }],
  ['openComposeWindow', () => api.openComposeWindow(7), 'open_compose_window', { draftId: 7 }],
  [
    'openThreadInMain',
    () => api.openThreadInMain(1, null, 5),
    'open_thread_in_main',
    { folderId: 1, threadId: null, messageId: 5 },
  ],
  ['suggestAddresses', () => api.suggestAddresses('an'), 'suggest_addresses', { query: 'an' }],
  ['getSettings', () => api.getSettings(), 'get_settings', {}],
  ['setSetting', () => api.setSetting('theme', 'dark'), 'set_setting', { key: 'theme', value: 'dark' }],
  ['logFrontendError', () => api.logFrontendError('boom'), 'log_frontend_error', { message: 'boom' }],
  ['openCredentialManager', () => api.openCredentialManager(), 'open_credential_manager', {}],
  ['updateStatus', () => api.updateStatus(), 'tavrin_update_status', {}],
  ['checkUpdate', () => api.checkUpdate(), 'tavrin_update_check', {}],
  ['installUpdate', () => api.installUpdate(), 'tavrin_update_install', {}],
  ['aiApi.openWindow', () => aiApi.openWindow(3, 'T'), 'open_ai_window', { sessionId: 3, title: 'T' }],
  ['aiApi.setKey', () => aiApi.setKey('anthropic', 'k'), 'ai_set_key', { provider: 'anthropic', key: 'k' }],
  [
    'aiApi.setCustom',
    () => aiApi.setCustom('http://h', 'k', 'm'),
    'ai_set_custom',
    { baseUrl: 'http://h', key: 'k', model: 'm' },
  ],
  ['aiApi.keyStatus', () => aiApi.keyStatus(), 'ai_key_status', {}],
  ['aiApi.clearKey', () => aiApi.clearKey('openrouter'), 'ai_clear_key', { provider: 'openrouter' }],
  ['aiApi.orModels', () => aiApi.orModels(), 'openrouter_models', {}],
  ['aiApi.ollamaModels', () => aiApi.ollamaModels('http://o'), 'ollama_models', { url: 'http://o' }],
  ['productApi.status', () => productApi.status(), 'chatgpt_status', {}],
  ['productApi.connect default', () => productApi.connect(), 'chatgpt_connect', { newAccount: false }],
  ['productApi.connect new', () => productApi.connect(true), 'chatgpt_connect', { newAccount: true }],
  ['productApi.disconnect', () => productApi.disconnect(), 'chatgpt_disconnect', {}],
  ['productApi.models', () => productApi.models(), 'chatgpt_models', {}],
  [
    'productApi.insights default',
    () => productApi.insights([1, 2]),
    'tavrin_insights',
    { ids: [1, 2], folderId: null },
  ],
  ['productApi.replied', () => productApi.replied([1]), 'tavrin_replied', { ids: [1] }],
  ['productApi.triageStatus', () => productApi.triageStatus('acc'), 'tavrin_triage_status', { accountId: 'acc' }],
  [
    'productApi.configureTriage',
    () => productApi.configureTriage('acc', true, 48),
    'tavrin_triage_configure',
    { accountId: 'acc', enabled: true, followupHours: 48 },
  ],
  ['productApi.analyze', () => productApi.analyze(5), 'analyze_post', { messageId: 5 }],
  [
    'productApi.category',
    () => productApi.category(5, 'bills'),
    'tavrin_category',
    { messageId: 5, category: 'bills' },
  ],
  ['productApi.reply', () => productApi.reply(5, 'yes'), 'tavrin_reply', { messageId: 5, direction: 'yes' }],
  ['productApi.style', () => productApi.style('acc'), 'tavrin_style', { accountId: 'acc' }],
  ['productApi.history default', () => productApi.history(), 'tavrin_history', { accountId: null }],
  ['productApi.attach', () => productApi.attach(7, 3), 'tavrin_attach', { draftId: 7, attachmentId: 3 }],
  [
    'productApi.findFiles limit',
    () => productApi.findFiles('acc', 'inv'),
    'tavrin_file_find',
    { accountId: 'acc', query: 'inv', limit: 36 },
  ],
  [
    'productApi.indexFile',
    () => productApi.indexFile('acc', 3),
    'tavrin_file_index',
    { accountId: 'acc', attachmentId: 3 },
  ],
  ['productApi.indexFiles', () => productApi.indexFiles('acc'), 'tavrin_file_batch', { accountId: 'acc' }],
  ['productApi.backup', () => productApi.backup('pw'), 'tavrin_backup', { password: 'pw' }],
  ['productApi.restore', () => productApi.restore('pw'), 'tavrin_restore', { password: 'pw' }],
  ['productApi.report default', () => productApi.report(), 'tavrin_report', { accountId: null }],
  ['productApi.archiveStatus', () => productApi.archiveStatus(), 'tavrin_archive_status', {}],
  ['productApi.archiveEnroll', () => productApi.archiveEnroll(), 'tavrin_archive_enroll', {}],
  ['productApi.archiveRun', () => productApi.archiveRun(), 'tavrin_archive_run', {}],
  [
    'productApi.reconnectMail',
    () => productApi.reconnectMail('acc', 'pw'),
    'reconnect_password_account',
    { accountId: 'acc', password: 'pw' },
  ],
  ['providerApi.status', () => providerApi.status(), 'tavrin_provider_status', {}],
  ['providerApi.select', () => providerApi.select('chatgpt'), 'tavrin_provider_select', { provider: 'chatgpt' }],
  ['providerApi.saveClaude', () => providerApi.saveClaude('k'), 'tavrin_claude_set_key', { key: 'k' }],
  ['providerApi.clearClaude', () => providerApi.clearClaude(), 'tavrin_claude_clear_key', {}],
  ['providerApi.test', () => providerApi.test(), 'tavrin_provider_test', {}],
  ['providerApi.testMail', () => providerApi.testMail('acc'), 'test_password_mail_connection', { accountId: 'acc' }],
];

describe('command wrappers', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => shell.uninstall());

  it.each(kCases)('%s sends its command with the specified keys, in order', async (_name, call, cmd, args) => {
    await call();
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].cmd).toBe(cmd);
    expect(shell.calls[0].args).toStrictEqual(args);
    expect(Object.keys(shell.calls[0].args)).toEqual(Object.keys(args));
  });

  it('resolves with the answer and rejects with the rejection unchanged', async () => {
    shell.answer('get_settings', { ok: { locale: 'en' } });
    await expect(api.getSettings()).resolves.toEqual({ locale: 'en' });
    const payload = { code: 'settings', message: 'unknown setting: x' };
    shell.answer('set_setting', { err: payload });
    await expect(api.setSetting('x', '1')).rejects.toEqual(payload);
    shell.answer('get_thread', { err: 'command get_thread: missing key threadId' });
    await expect(api.getThread(1)).rejects.toBe('command get_thread: missing key threadId');
  });

  it('downloadUpdate passes a channel under onEvent and hands its messages to the callback', async () => {
    const seen: unknown[] = [];
    await api.downloadUpdate((ev) => seen.push(ev));
    const id = shell.channelOf('tavrin_update_download', 'onEvent');
    shell.push({ channel: id, index: 1, message: { event: 'Progress', data: { chunkLength: 10 } } });
    shell.push({ channel: id, index: 0, message: { event: 'Started', data: { contentLength: 10 } } });
    shell.push({ channel: id, index: 2, message: { event: 'Finished' } });
    await settle();
    expect(seen).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 10 } },
      { event: 'Finished' },
    ]);
  });
});
