// The main window's AI conversations, wired to the mailbox and the interface stores.

import { localize } from '../../lib/i18n';
import { AiSessions } from '../../lib/stores/ai';
import { mail } from '../../lib/stores/mail';
import { palette, ui } from '../../lib/stores/ui';

export const sessions = new AiSessions({
  t: (key, params) => localize(key, params),
  markThreadRead: (threadId) => mail.patchThreadRow(threadId, { isRead: true }),
  showRecap: (folderId) => {
    if (folderId !== null && folderId !== mail.selectedFolderId) void mail.selectFolder(folderId);
    mail.selectedThreadId = null;
    mail.selectedMessageId = null;
    ui.openRecap();
  },
  showPalette: () => palette.show(),
});
