// What the reading pane knows of one message's body.

import type { MessageBody } from '../../lib/stores/mail';

export type BodyState = 'loading' | 'fetching' | 'error' | MessageBody;

/** A translation run: its progress while it streams, or the text of its failure. */
export type TranslationRun = { current: number; total: number } | { error: string };

export function isBody(state: BodyState | undefined): state is MessageBody {
  return typeof state === 'object' && state !== null;
}

/** An attachment whose text the attachment library shows. */
export interface AttachmentSource {
  folderId: number;
  attachmentId: number;
}
