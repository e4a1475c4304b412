// What the reading pane knows of one message's body.

import type { MessageBody, ThreadMessage } from '../../lib/stores/mail';

export type BodyState = 'loading' | 'fetching' | 'error' | MessageBody;

/** A translation run: its progress while it streams, or the text of its failure. */
export type TranslationRun = { current: number; total: number } | { error: string };

/**
 * What the message is, as a key: its row id, folder, the folder's UIDVALIDITY and its UID. A row
 * id alone may be taken by a message stored after this one was removed, so what the page keeps on
 * a message (a run of the assistant) goes by this key and never shows on the newcomer.
 */
export function messageKey(m: Pick<ThreadMessage, 'id' | 'folderId' | 'uidValidity' | 'uid'>): string {
  return `${m.id}/${m.folderId}/${m.uidValidity ?? ''}/${m.uid}`;
}

export function isBody(state: BodyState | undefined): state is MessageBody {
  return typeof state === 'object' && state !== null;
}

/** An attachment whose text the attachment library shows. */
export interface AttachmentSource {
  folderId: number;
  attachmentId: number;
}
