// Mailbox records as the native commands answer them (camelCase fields).

import type { Address } from '../ipc/types';

export interface Account {
  id: string;
  email: string;
  displayName: string | null;
  provider: string;
}

export type FolderRole = 'inbox' | 'sent' | 'drafts' | 'trash' | 'junk' | 'archive' | 'all' | 'starred';

export interface Folder {
  id: number;
  accountId: string;
  role: FolderRole | null;
  displayName: string;
  unreadCount: number;
  delimiter: string | null;
}

/** The answer of `folder_ref`. */
export interface FolderRef {
  role: FolderRole | null;
  displayName: string;
}

/** One row of a folder's list: a conversation (`messageId` null) or a single message. */
export interface ThreadRow {
  id: number;
  messageId: number | null;
  latestMessageId: number | null;
  accountId: string;
  fromName: string;
  fromAddr: string;
  subject: string;
  snippet: string;
  date: number;
  isRead: boolean;
  isStarred: boolean;
  hasAttachments: boolean;
  messageCount: number;
}

export interface ThreadMessage {
  id: number;
  folderId: number;
  threadId: number | null;
  subject: string;
  from: Address;
  to: Address[];
  cc: Address[];
  date: number;
  snippet: string;
  isRead: boolean;
  isStarred: boolean;
  hasAttachments: boolean;
  bodyState: number;
  canUnsubscribe: boolean;
  /** With `id` and `folderId`, what the message is: a row id may be taken by a later message. */
  uidValidity: number | null;
  uid: number;
}

/** The answer of `get_thread`: the conversation's messages, oldest first. */
export interface ThreadView {
  id: number;
  subject: string;
  messages: ThreadMessage[];
}

export interface AttachmentInfo {
  id: number;
  messageId: number;
  filename: string | null;
  mimeType: string | null;
  size: number;
  isInline: boolean;
}

export interface Signal {
  code: string;
  param?: string | null;
}

export interface LinkReport {
  href: string;
  host: string;
  reasons: Signal[];
}

export interface SecurityReport {
  sender: Signal[];
  links: LinkReport[];
}

export interface TranslateInfo {
  showing: boolean;
  subject: string | null;
  cached: boolean;
  truncated: boolean;
}

export type RsvpResponse = 'accepted' | 'declined' | 'tentative';

export interface Invite {
  method: 'request' | 'reply' | 'cancel';
  uid?: string | null;
  sequence?: number | null;
  summary: string | null;
  location: string | null;
  organizerName: string | null;
  organizerEmail: string | null;
  startsAt: number | null;
  endsAt: number | null;
  isAllDay: boolean;
  startDate: string | null;
  endDate: string | null;
  rrule: string | null;
  attendeeCount: number;
  myResponse: RsvpResponse | null;
  replyAttendee: string | null;
  replyPartstat: string | null;
  canRsvp: boolean;
}

/** The answer of `get_message_body`. */
export interface MessageBody {
  messageId: number;
  html: string;
  blockedImages: number;
  fromAddr: string | null;
  attachments: AttachmentInfo[];
  invite: Invite | null;
  security: SecurityReport | null;
  translate: TranslateInfo | null;
}

/** The triage result of a message, as far as the mail screens read it. */
export interface Insight {
  category: string | null;
  priority?: string | null;
  overdue?: boolean;
  deadlineAt?: number | null;
  followupAt?: number | null;
  [field: string]: unknown;
}

export type SyncState = 'idle' | 'syncing' | 'error';
