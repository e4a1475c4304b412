// Actions reached from several places of the main window (sidebar, palette, keys).

import { api } from '../../lib/ipc/api';
import { mail } from '../../lib/stores/mail';
import { openComposer } from '../../lib/typeAhead';

/**
 * A new draft for the account the compose button writes from, opened in its own window; what is
 * typed meanwhile goes to it. Failures leave no window open and are not shown.
 */
export async function composeNew(): Promise<void> {
  try {
    await openComposer(() => api.createDraft(mail.composeAccountId()));
  } catch {
    // Nothing opened; the user can press the button again.
  }
}
