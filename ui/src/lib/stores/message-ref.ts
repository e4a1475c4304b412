// What a message is, as the page keeps it: a row id alone may be taken by a message stored after
// the one it named was removed (of any folder or account), so what the page keeps on a message (a
// run or conversation of the assistant, a choice made on it) goes by all four values, and the
// native side checks them before it reads the message for the assistant.

import type { ThreadMessage } from './mail-types';

/** A message by its row id, folder, the folder's UIDVALIDITY and its UID. */
export type MessageRef = Pick<ThreadMessage, 'id' | 'folderId' | 'uidValidity' | 'uid'>;

/** Only the four values of `m` (which may be a whole message). */
export function messageRef(m: MessageRef): MessageRef {
  return { id: m.id, folderId: m.folderId, uidValidity: m.uidValidity, uid: m.uid };
}

/** The message as a key: equal only for the same message. */
export function messageKey(m: MessageRef): string {
  return `${m.id}/${m.folderId}/${m.uidValidity ?? ''}/${m.uid}`;
}

/** The message as a native request names it (`message` of ai_ask and ai_translate, `contextMessage` of ai_chat). */
export function requestMessage(m: MessageRef) {
  return { messageId: m.id, folderId: m.folderId, uidValidity: m.uidValidity, uid: m.uid };
}
