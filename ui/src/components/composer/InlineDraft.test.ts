import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import InlineDraft from './InlineDraft.svelte';
import { setLocale } from '../../lib/i18n';
import { mail, type ThreadRow } from '../../lib/stores/mail';
import { FakeShell, settle } from '../../test/fake-shell';
import { button, queryButton } from '../../test/queries';

const row = (id: number, subject: string): ThreadRow => ({
  id,
  messageId: null,
  latestMessageId: id * 10 + 1,
  accountId: 'a1',
  fromName: 'me',
  fromAddr: 'me@x.io',
  subject,
  snippet: '',
  date: 1_700_000_000,
  isRead: true,
  isStarred: false,
  hasAttachments: false,
  messageCount: 2,
});

describe('InlineDraft', () => {
  let shell: FakeShell;
  beforeAll(async () => {
    await setLocale('en');
    shell = new FakeShell().install();
    shell.answer('get_settings', { ok: {} });
    shell.answer('list_accounts', { ok: [{ id: 'a1', email: 'me@x.io', displayName: null, provider: 'custom' }] });
    shell.answer('list_folders', {
      ok: [
        { id: 1, accountId: 'a1', role: 'inbox', displayName: 'Inbox', unreadCount: 0, delimiter: '/' },
        { id: 2, accountId: 'a1', role: 'drafts', displayName: 'Drafts', unreadCount: 0, delimiter: '/' },
      ],
    });
    shell.answer('list_threads', (args) => ({ ok: args.folderId === 2 ? [row(7, 'Plan'), row(8, 'Other')] : [] }));
    shell.answer('get_thread', (args) => ({
      ok: { id: args.threadId, subject: 'Plan', messages: [{ id: 70 }, { id: 71 }] },
    }));
    const draft = {
      ok: {
        id: 5,
        accountId: 'a1',
        replyToMessageId: null,
        mode: 'new',
        to: 'b@x.io',
        cc: '',
        bcc: '',
        subject: 'Plan',
        body: '',
        originMessageId: null,
      },
    };
    shell.answer('edit_draft', draft);
    shell.answer('get_draft', draft);
    shell.answer('list_draft_attachments', { ok: [] });
    await mail.boot();
    await vi.waitFor(() => expect(mail.selectedFolderId).toBe(1));
  });
  afterEach(() => cleanup());

  it('opens the latest message of a selected draft conversation inline, and discarding deletes the server copy', async () => {
    let active = false;
    render(InlineDraft, {
      get active() {
        return active;
      },
      set active(v: boolean) {
        active = v;
      },
    });
    await mail.selectFolder(2);
    mail.selectedThreadId = 7;
    flushSync();
    await vi.waitFor(() => expect(button('Send')).toBeTruthy());
    expect(active).toBe(true);
    expect(shell.callsOf('edit_draft').map((c) => c.args)).toEqual([{ messageId: 71 }]);

    const body = document.querySelector('textarea.body') as HTMLTextAreaElement;
    vi.useFakeTimers();
    await fireEvent.input(body, { target: { value: '\n  \nFirst real line\nsecond' } });
    await vi.advanceTimersByTimeAsync(800);
    vi.useRealTimers();
    expect(mail.threads.find((r) => r.id === 7)!.snippet).toBe('First real line');

    await fireEvent.click(button('Discard'));
    await settle();
    expect(shell.callsOf('delete_draft').map((c) => c.args)).toEqual([{ draftId: 5 }]);
    expect(shell.callsOf('delete_messages').map((c) => c.args)).toEqual([{ messageIds: [71] }]);
    expect(mail.threads.map((r) => r.id)).toEqual([8]);
    expect(active).toBe(false);
    expect(queryButton('Send')).toBeNull();
  });

  it('shows nothing outside the Drafts folder', async () => {
    const asked = shell.callsOf('edit_draft').length;
    render(InlineDraft);
    await mail.selectFolder(1);
    mail.selectedThreadId = 3;
    flushSync();
    await settle();
    expect(queryButton('Send')).toBeNull();
    expect(shell.callsOf('edit_draft')).toHaveLength(asked);
  });
});
