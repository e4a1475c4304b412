import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import AttachmentLibrary from './AttachmentLibrary.svelte';
import AskMailboxDialog from '../ask/AskMailboxDialog.svelte';
import type { FileBatchStatus, FileHit } from './types';
import { setLocale } from '../../lib/i18n';
import { mail } from '../../lib/stores/mail';
import { FakeShell, settle } from '../../test/fake-shell';
import { button, queryButton, getNamed, queryNamed, roleText } from '../../test/queries';

const file = (attachmentId: number, fields: Partial<FileHit> = {}): FileHit => ({
  attachmentId,
  accountId: 'a1',
  folderId: 11,
  threadId: 70,
  messageId: 700 + attachmentId,
  name: `file-${attachmentId}.pdf`,
  mimeType: 'application/pdf',
  subject: 'Site report',
  sender: 'Ann',
  receivedAt: 1_700_000_000,
  author: null,
  state: 'unindexed',
  text: '',
  ...fields,
});

let shell: FakeShell;

beforeAll(async () => {
  await setLocale('en');
  shell = new FakeShell().install();
  shell.answer('get_settings', { ok: { active_account: 'a1', group_threads: 'off' } });
  shell.answer('list_accounts', {
    ok: [
      { id: 'a1', email: 'me@x.io', displayName: null, provider: 'custom' },
      { id: 'a2', email: 'work@y.io', displayName: null, provider: 'custom' },
    ],
  });
  shell.answer('list_folders', (args) => ({
    ok: [
      {
        id: args.accountId === 'a1' ? 11 : 21,
        accountId: args.accountId,
        role: 'inbox',
        displayName: 'Inbox',
        unreadCount: 0,
        delimiter: '/',
      },
    ],
  }));
  shell.answer('list_messages', { ok: [] });
  await mail.boot();
  await settle();
});

beforeEach(() => {
  shell.calls = [];
  for (const cmd of [
    'tavrin_file_find',
    'tavrin_file_index',
    'tavrin_file_batch',
    'tavrin_attach',
    'tavrin_ask_mailbox',
  ]) {
    shell.answer(cmd, { ok: null });
  }
});
afterEach(() => cleanup());

describe('AttachmentLibrary', () => {
  it('opened for one attachment shows it chosen with its text even when the search misses it', async () => {
    shell.answer('folder_account_id', { ok: 'a2' });
    shell.answer('tavrin_file_index', { ok: file(5, { accountId: 'a2', text: 'Quarterly totals', state: 'ready' }) });
    shell.answer('tavrin_file_find', { ok: [file(6)] });
    const { container } = render(AttachmentLibrary, { source: { folderId: 21, attachmentId: 5 }, onclose: vi.fn() });
    await vi.waitFor(() => expect(container.querySelectorAll('[aria-pressed="true"]')).toHaveLength(1));
    expect(shell.callsOf('tavrin_file_index').map((c) => c.args)).toEqual([{ accountId: 'a2', attachmentId: 5 }]);
    expect(shell.callsOf('tavrin_file_find').map((c) => c.args)).toEqual([{ accountId: 'a2', query: '', limit: 36 }]);
    const results = container.querySelector('[aria-label="Attachment results"]')!;
    expect([...results.querySelectorAll('.name')].map((n) => n.textContent)).toEqual(['file-5.pdf', 'file-6.pdf']);
    expect(container.querySelector('[aria-label="Attachment details"]')!.textContent).toContain('Quarterly totals');
    expect(screen.getByText('Open source message')).toBeTruthy();
  });

  it('a search asked while the first list loads runs with the typed words once that list is in', async () => {
    const answers = shell.hold('tavrin_file_find');
    const { container } = render(AttachmentLibrary, { onclose: vi.fn() });
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    await fireEvent.input(screen.getByPlaceholderText('Filename or text in a file'), { target: { value: 'invoice' } });
    button('Search').click();
    answers[0]({ ok: [file(1)] });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    expect(shell.callsOf('tavrin_file_find').map((c) => c.args.query)).toEqual(['', 'invoice']);
    answers[1]({ ok: [file(2, { name: 'invoice-2.pdf' })] });
    await settle();
    const results = container.querySelector('[aria-label="Attachment results"]')!;
    expect([...results.querySelectorAll('.name')].map((n) => n.textContent)).toEqual(['invoice-2.pdf']);
  });

  it('indexes batch after batch until a batch processes nothing without lowering the pending count', async () => {
    const batches: FileBatchStatus[] = [
      { indexed: 2, processed: 3, pending: 10 },
      { indexed: 1, processed: 1, pending: 9 },
      { indexed: 0, processed: 0, pending: 9 },
      { indexed: 5, processed: 5, pending: 4 },
    ];
    shell.answer('tavrin_file_batch', () => ({ ok: batches.shift() }));
    render(AttachmentLibrary, { onclose: vi.fn() });
    await vi.waitFor(() => expect(shell.callsOf('tavrin_file_find')).toHaveLength(1));
    await settle();
    await fireEvent.click(button('Index attachments locally'));
    await vi.waitFor(() => expect(shell.callsOf('tavrin_file_find')).toHaveLength(2), { timeout: 2000 });
    expect(shell.callsOf('tavrin_file_batch')).toHaveLength(3);
    expect(roleText('status').replace(/\s+/g, ' ').trim()).toBe('Indexed 3 · Remaining 9');
  });

  it('"Stop after this batch" lets the running batch finish and refreshes the results', async () => {
    shell.answer('tavrin_file_batch', { ok: { indexed: 1, processed: 1, pending: 50 } });
    render(AttachmentLibrary, { onclose: vi.fn() });
    await vi.waitFor(() => expect(shell.callsOf('tavrin_file_find')).toHaveLength(1));
    await settle();
    await fireEvent.click(button('Index attachments locally'));
    const stop = button('Stop after this batch');
    await fireEvent.click(stop);
    expect(stop.disabled).toBe(true);
    await vi.waitFor(() => expect(shell.callsOf('tavrin_file_find')).toHaveLength(2), { timeout: 2000 });
    expect(shell.callsOf('tavrin_file_batch').length).toBeLessThanOrEqual(2);
    expect(button('Index attachments locally')).toBeTruthy();
  });

  it('a failing batch ends the loop with its message and keeps the last progress', async () => {
    let n = 0;
    shell.answer('tavrin_file_batch', () =>
      n++ === 0
        ? { ok: { indexed: 4, processed: 4, pending: 3 } }
        : { err: { code: 'tavrin_file_busy', message: 'An attachment scan is already running' } },
    );
    render(AttachmentLibrary, { onclose: vi.fn() });
    await vi.waitFor(() => expect(shell.callsOf('tavrin_file_find')).toHaveLength(1));
    await settle();
    await fireEvent.click(button('Index attachments locally'));
    await vi.waitFor(() => expect(roleText('alert')).toBe('An attachment scan is already running'), {
      timeout: 2000,
    });
    expect(roleText('status').replace(/\s+/g, ' ').trim()).toBe('Indexed 4 · Remaining 3');
    expect(shell.callsOf('tavrin_file_find')).toHaveLength(1);
  });

  it('from the composer uses the draft mailbox without a list and adds the chosen file to the draft', async () => {
    shell.answer('tavrin_file_find', { ok: [file(8, { accountId: 'a2' })] });
    shell.answer('tavrin_file_index', { ok: file(8, { accountId: 'a2', state: 'unsupported' }) });
    shell.answer('tavrin_attach', {
      ok: { id: 99, draftId: 3, filename: 'file-8.pdf', mimeType: 'application/pdf', size: 10 },
    });
    const onattach = vi.fn();
    render(AttachmentLibrary, { draft: { id: 3, accountId: 'a2', onattach }, onclose: vi.fn() });
    await vi.waitFor(() => expect(screen.getByText('file-8.pdf')).toBeTruthy());
    expect(queryNamed('select', 'Mailbox')).toBeNull();
    expect(shell.callsOf('tavrin_file_find')[0].args.accountId).toBe('a2');
    await fireEvent.click(screen.getByText('file-8.pdf'));
    await settle();
    expect(getNamed('section', 'Attachment details').textContent).toContain('Unsupported format');
    expect(queryButton('Open source message')).toBeNull();
    await fireEvent.click(button('Add to draft'));
    await settle();
    expect(shell.callsOf('tavrin_attach').map((c) => c.args)).toEqual([{ draftId: 3, attachmentId: 8 }]);
    expect(onattach).toHaveBeenCalledWith(expect.objectContaining({ id: 99 }));
    expect(button('Added to draft').disabled).toBe(true);
  });

  it('opens the source message in the main window and closes', async () => {
    shell.answer('tavrin_file_find', { ok: [file(9)] });
    shell.answer('tavrin_file_index', { ok: file(9, { text: 't', state: 'ready' }) });
    const onclose = vi.fn();
    render(AttachmentLibrary, { onclose });
    await vi.waitFor(() => expect(screen.getByText('file-9.pdf')).toBeTruthy());
    await fireEvent.click(screen.getByText('file-9.pdf'));
    await settle();
    await fireEvent.click(button('Open source message'));
    await vi.waitFor(() => expect(onclose).toHaveBeenCalledTimes(1));
    expect([mail.selectedFolderId, mail.selectedThreadId, mail.selectedMessageId]).toEqual([11, 70, 709]);
  });
});

describe('AskMailboxDialog', () => {
  it('asks the chosen mailbox, shows the answer with its sources and opens an email source', async () => {
    shell.answer('tavrin_ask_mailbox', {
      ok: {
        text: 'The report was submitted on Monday.',
        sources: [
          {
            messageId: 801,
            folderId: 11,
            threadId: 80,
            title: 'Report sent',
            sender: 'Ann',
            date: 1_700_000_000,
            attachmentId: null,
          },
          {
            messageId: 802,
            folderId: 11,
            threadId: 81,
            title: '',
            sender: 'Bob',
            date: 1_700_000_000,
            attachmentId: 4,
          },
        ],
      },
    });
    const onclose = vi.fn();
    render(AskMailboxDialog, { onclose });
    const question = document.querySelector('textarea')!;
    expect(question.maxLength).toBe(1400);
    const submit = button('Search and answer');
    expect(submit.disabled).toBe(true);
    await fireEvent.change(document.querySelector('select')!, { target: { value: 'a2' } });
    await fireEvent.input(question, { target: { value: '  Was the site report sent?  ' } });
    await fireEvent.submit(question.form!);
    await settle();
    expect(shell.callsOf('tavrin_ask_mailbox').map((c) => c.args)).toEqual([
      { accountId: 'a2', question: 'Was the site report sent?' },
    ]);
    const answer = getNamed('section', 'Answer');
    expect(answer.textContent).toContain('The report was submitted on Monday.');
    const sources = [...answer.querySelectorAll('.source')].map((b) => [
      b.querySelector('.badge')!.textContent,
      b.querySelector('.title')!.textContent,
    ]);
    expect(sources).toEqual([
      ['Email', 'Report sent'],
      ['File', 'Untitled'],
    ]);
    await fireEvent.click(button(/Report sent/));
    await vi.waitFor(() => expect(onclose).toHaveBeenCalled());
    expect([mail.selectedThreadId, mail.selectedMessageId]).toEqual([80, 801]);
  });

  it('shows the assistant error and keeps the question', async () => {
    shell.answer('tavrin_ask_mailbox', { err: { code: 'tavrin', message: 'Select a connected mailbox' } });
    render(AskMailboxDialog, { onclose: vi.fn() });
    const question = document.querySelector('textarea')!;
    await fireEvent.input(question, { target: { value: 'Anything new?' } });
    await fireEvent.submit(question.form!);
    await settle();
    expect(roleText('alert')).toBe('Select a connected mailbox');
    expect(question.value).toBe('Anything new?');
    expect(queryNamed('section', 'Answer')).toBeNull();
  });
});
