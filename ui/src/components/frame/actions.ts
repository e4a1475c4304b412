// Actions reached from several places of the main window (sidebar, palette, keys).

import { api } from '../../lib/ipc/api';
import { mail } from '../../lib/stores/mail';

/**
 * A new draft for the account the compose button writes from, opened in its own window.
 * Failures leave no window open and are not shown.
 */
export async function composeNew(): Promise<void> {
  try {
    const draft = await api.createDraft(mail.composeAccountId());
    await api.openComposeWindow(draft.id);
  } catch {
    // Nothing opened; the user can press the button again.
  }
}
