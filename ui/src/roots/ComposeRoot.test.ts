import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import ComposeRoot from './ComposeRoot.svelte';
import { FakeShell, settle } from '../test/fake-shell';
import { button } from '../test/queries';
import { ui } from '../lib/stores/ui';

describe('compose window', () => {
  let shell: FakeShell;
  afterEach(() => {
    cleanup();
    shell.uninstall();
  });

  // A shell that answers the settings with `settings` and serves draft 3 with no attachments.
  function shellWithDraft(settings: { ok: unknown } | { err: unknown }): FakeShell {
    const s = new FakeShell().install();
    s.answer('get_settings', settings);
    s.answer('get_draft', {
      ok: {
        id: 3,
        accountId: 'a1',
        replyToMessageId: null,
        mode: 'new',
        to: 'bob@x.io',
        cc: '',
        bcc: '',
        subject: 'Plans',
        body: 'Hi',
        originMessageId: null,
      },
    });
    s.answer('list_draft_attachments', { ok: [] });
    s.answer('list_accounts', { ok: [] });
    return s;
  }

  it('takes language and theme from the settings, shows the draft and closes after sending', async () => {
    shell = shellWithDraft({ ok: { locale: 'en', theme: 'warm-dark' } });
    render(ComposeRoot, { draftId: 3 });
    await vi.waitFor(() => expect(button('Send')).toBeTruthy());
    expect(document.documentElement.dataset.theme).toBe('warm-dark');
    expect(shell.callsOf('get_draft').map((c) => c.args)).toEqual([{ draftId: 3 }]);
    expect(screen.getByText('Plans', { selector: 'header *' })).toBeTruthy();
    await fireEvent.click(button('Send'));
    await vi.waitFor(() => expect(shell.callsOf('shell:window_close')).toHaveLength(1));
    await settle();
    expect(shell.callsOf('send_draft').map((c) => c.args)).toEqual([{ draftId: 3 }]);
    expect(shell.callsOf('delete_draft')).toHaveLength(0);
  });

  it('shows the default palette when the settings cannot be read', async () => {
    // As in a new window: the store at its default, no palette on the page yet.
    ui.setTheme('warm', 'light');
    delete document.documentElement.dataset.theme;
    shell = shellWithDraft({ err: { code: 'db', message: 'database error: locked' } });
    render(ComposeRoot, { draftId: 3 });
    await vi.waitFor(() => expect(shell.callsOf('get_draft')).toHaveLength(1));
    expect(document.documentElement.dataset.theme).toBe('warm-light');
  });
});
