// Records of the attachment library and the ask-mailbox dialog as the native side answers them.

export type FileState = 'ready' | 'unindexed' | 'unsupported' | 'too_large' | 'unreadable';

/** One attachment file with where it came from; `text` is an excerpt or the whole extracted text. */
export interface FileHit {
  attachmentId: number;
  accountId: string;
  folderId: number;
  threadId: number | null;
  messageId: number;
  name: string;
  mimeType: string | null;
  subject: string;
  sender: string;
  receivedAt: number;
  author: string | null;
  state: FileState;
  text: string;
}

/** One step of the local attachment scan. */
export interface FileBatchStatus {
  indexed: number;
  processed: number;
  pending: number;
}

/** An attachment of a draft (answer of `add_draft_attachment`, `tavrin_attach`, `list_draft_attachments`). */
export interface DraftAttachment {
  id: number;
  draftId: number;
  filename: string;
  mimeType: string;
  size: number;
}

export interface AskSource {
  messageId: number;
  folderId: number;
  threadId: number | null;
  title: string;
  sender: string;
  date: number;
  attachmentId: number | null;
}

export interface AskAnswer {
  text: string;
  sources: AskSource[];
}
