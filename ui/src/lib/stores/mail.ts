// The main window's mailbox store.
export { mail, MailStore, rowKey, kAllInboxes, kPageSize } from './mail.svelte';
export type { BulkAction } from './mail.svelte';
export type * from './mail-types';
