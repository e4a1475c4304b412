import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import ReadingPane from './ReadingPane.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { bootMail, convRows, folder, messageBody, threadMessage, withAiKey } from '../../test/mail-fixtures';
import { mail, type ThreadMessage } from '../../lib/stores/mail';
import { aiKeys } from '../../lib/stores/aikeys';
import { AiSessions } from '../../lib/stores/ai';
import { ui } from '../../lib/stores/ui';
import { setLocale } from '../../lib/i18n';
import { directionsOf } from '../../test/queries';

const inbox = folder(10, 'inbox', 'INBOX');
const sent = folder(20, 'sent', 'Sent');

describe('ReadingPane', () => {
  let shell: FakeShell;

  beforeAll(() => setLocale('en'));
  beforeEach(() => {
    shell = new FakeShell().install();
    shell.answer('get_message_body', (args) => ({ ok: messageBody(args.messageId as number) }));
  });
  afterEach(() => {
    cleanup();
    mail.stop();
    aiKeys.reset();
    shell.uninstall();
  });

  /** Opens conversation 1 made of `messages` with the folder `folderId` selected. */
  async function open(
    messages: ThreadMessage[],
    { folderId = 10, unread = false, sessions = null as AiSessions | null } = {},
  ) {
    const rows = convRows(2).map((r) => ({ ...r, isRead: !unread }));
    await bootMail(shell, rows, { folders: [inbox, sent], settings: {} });
    if (folderId !== 10) await mail.selectFolder(folderId);
    shell.answer('get_thread', { ok: { id: 1, subject: 'Trip', messages } });
    const view = render(ReadingPane, { sessions });
    mail.selectedThreadId = 1;
    await settle();
    await settle();
    return view;
  }

  const bodyCalls = () => shell.callsOf('get_message_body').map((c) => c.args);

  it('opening an unread conversation marks its unread messages read once', async () => {
    const messages = [threadMessage(1, { isRead: false }), threadMessage(2), threadMessage(3, { isRead: false })];
    await open(messages, { unread: true });
    expect(shell.callsOf('mark_read')[0].args).toEqual({ messageIds: [1, 3], read: true });
    expect(mail.threads[0].isRead).toBe(true);

    // The native side now answers them read: opening again sends nothing.
    shell.answer('get_thread', {
      ok: { id: 1, subject: 'Trip', messages: messages.map((m) => ({ ...m, isRead: true })) },
    });
    mail.selectedThreadId = null;
    await settle();
    mail.selectedThreadId = 1;
    await settle();
    expect(shell.callsOf('mark_read')).toHaveLength(1);
  });

  describe('when the conversation is loaded again', () => {
    // Conversation 9 is open with its earlier message in focus; its row is not in the list yet.
    async function openUnlisted() {
      await bootMail(shell, convRows(2), { folders: [inbox, sent], settings: {} });
      shell.answer('get_thread', { ok: { id: 9, subject: 'Trip', messages: [threadMessage(1), threadMessage(2)] } });
      render(ReadingPane);
      mail.selectedThreadId = 9;
      await settle();
      await fireEvent.click(screen.getByRole('button', { name: /Earlier in thread/ }));
      await fireEvent.click(screen.getByText('snippet 1'));
      await settle();
      expect(ui.openMessage?.id).toBe(1);
    }
    const row9 = (messageCount: number) => ({ ...convRows(1, 9)[0], messageCount });

    it('not when its row comes into the list with a next page', async () => {
      await openUnlisted();
      shell.answer('list_threads', { ok: [row9(2)] });
      await mail.loadMoreThreads();
      await settle();
      expect(shell.callsOf('get_thread')).toHaveLength(1);
      expect(ui.openMessage?.id).toBe(1);
    });

    it('when its listed row says a message came in', async () => {
      await openUnlisted();
      shell.answer('list_threads', { ok: [row9(2)] });
      await mail.loadMoreThreads();
      mail.patchRows([9], { messageCount: 3 });
      await settle();
      expect(shell.callsOf('get_thread')).toHaveLength(2);
    });
  });

  it('focuses the last message of the selected folder and groups the others around it', async () => {
    const messages = [threadMessage(1), threadMessage(2, { folderId: 20 }), threadMessage(3, { isRead: false })];
    await open(messages, { folderId: 20 });
    expect(bodyCalls()).toEqual([{ messageId: 2, showImages: false, translated: true }]);
    const later = screen.getByRole('button', { name: /Later in thread \(1\)/ });
    expect(later.getAttribute('aria-expanded')).toBe('true');
    const earlier = screen.getByRole('button', { name: /Earlier in thread \(1\)/ });
    expect(earlier.getAttribute('aria-expanded')).toBe('false');

    await fireEvent.click(screen.getByText('snippet 3'));
    await settle();
    expect(bodyCalls().at(-1)).toEqual({ messageId: 3, showImages: false, translated: true });
    expect(screen.queryByRole('button', { name: /Later in thread/ })).toBeNull();
    expect(screen.getByRole('button', { name: /Earlier in thread \(2\)/ })).toBeTruthy();
  });

  it('the subject, senders, recipients and snippets of a conversation each show in their own direction', async () => {
    // The first message is in focus; the later one, once shown, is a row with its sender and snippet.
    const messages = [
      threadMessage(1, { to: [{ name: 'Ann Lee', addr: 'ann@example.org' }] }),
      threadMessage(2, { folderId: 20, from: { name: 'Bob', addr: 'bob@x.org' } }),
    ];
    await open(messages);
    await fireEvent.click(screen.getByRole('button', { name: /Later in thread \(1\)/ }));
    const texts = ['Trip', 'Sender 1', 'Ann Lee', 'Bob', 'snippet 2'];
    expect(directionsOf(texts)).toEqual(Object.fromEntries(texts.map((t) => [t, 'auto'])));
  });

  it('a conversation of one message shows no toggles', async () => {
    await open([threadMessage(1)]);
    expect(screen.queryByRole('button', { name: /in thread/ })).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Trip');
  });

  it('hidden images: the plural count, no sender link without a sender, and Show reloads with images', async () => {
    shell.answer('get_message_body', (args) => ({
      ok: messageBody(args.messageId as number, { blockedImages: args.showImages ? 0 : 3, fromAddr: null }),
    }));
    await open([threadMessage(1)]);
    expect(screen.getByText('3 images hidden')).toBeTruthy();
    expect(screen.queryByText('Always show from this sender')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Show' }));
    await settle();
    expect(bodyCalls().at(-1)).toEqual({ messageId: 1, showImages: true, translated: true });
    expect(screen.queryByText(/images hidden/)).toBeNull();
  });

  it.each([
    { link: 'Always show from this sender', cmd: 'allow_remote_images', args: { senderAddr: 's1@example.org' } },
    { link: 'Always show all images', cmd: 'set_setting', args: { key: 'images_policy', value: 'always' } },
  ])('"$link" sends $cmd and reloads with images', async ({ link, cmd, args }) => {
    shell.answer('get_message_body', (a) => ({ ok: messageBody(1, { blockedImages: a.showImages ? 0 : 1 }) }));
    await open([threadMessage(1)]);
    expect(screen.getByText('1 image hidden')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: link }));
    await settle();
    expect(shell.callsOf(cmd)[0].args).toEqual(args);
    expect(bodyCalls().at(-1)!.showImages).toBe(true);
    expect(screen.queryByText(/image hidden/)).toBeNull();
  });

  it('a message without HTML says so and still lists its attachments', async () => {
    const attachment = {
      id: 7,
      messageId: 1,
      filename: 'plan.pdf',
      mimeType: 'application/pdf',
      size: 2560,
      isInline: false,
    };
    shell.answer('get_message_body', { ok: messageBody(1, { html: '', attachments: [attachment] }) });
    await open([threadMessage(1)]);
    expect(screen.getByText('This message has nothing to show')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: /plan\.pdf/ }));
    expect(shell.callsOf('open_attachment')[0].args).toEqual({ attachmentId: 7 });
    expect(screen.getByText('3 KB')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(shell.callsOf('save_attachment')[0].args).toEqual({ attachmentId: 7 });
  });

  it('a failed body load offers a retry with the error as its title', async () => {
    shell.answer('get_message_body', { err: { code: 'sync', message: 'sync engine is not running' } });
    await open([threadMessage(1, { bodyState: 0 })]);
    const note = screen.getByText("Couldn't load this message", { exact: false });
    expect(note.getAttribute('title')).toBe('sync engine is not running');
    shell.answer('get_message_body', { ok: messageBody(1, { html: '' }) });
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(screen.getByText('This message has nothing to show')).toBeTruthy();
  });

  it.each([
    { name: 'one other participant', cc: [], offered: false },
    { name: 'two other participants', cc: [{ name: 'Bo', addr: 'BO@example.org' }], offered: true },
  ])('reply all with $name: $offered', async ({ cc, offered }) => {
    // a@example.org is the user's own address.
    await open([threadMessage(1, { cc })]);
    expect(!!screen.queryByRole('button', { name: /Reply all/ })).toBe(offered);
    shell.answer('get_reply_template', { ok: { id: 55 } });
    await fireEvent.click(screen.getByRole('button', { name: /^Reply R/ }));
    await settle();
    expect(shell.callsOf('get_reply_template')[0].args).toEqual({ messageId: 1, mode: 'reply' });
    expect(shell.callsOf('open_compose_window')[0].args).toEqual({ draftId: 55 });
  });

  it('archiving from the toolbar removes the conversation and sends all its message ids', async () => {
    await open([threadMessage(1), threadMessage(2)]);
    await fireEvent.click(screen.getByRole('button', { name: 'Archive' }));
    expect(shell.callsOf('archive_messages')[0].args).toEqual({ messageIds: [1, 2] });
    expect(mail.threads.map((r) => r.id)).toEqual([2]);
    expect(mail.selectedThreadId).toBeNull();
  });

  it('starring flips the row and sends the new value', async () => {
    await open([threadMessage(1), threadMessage(2)]);
    await fireEvent.click(screen.getByRole('button', { name: 'Star' }));
    expect(shell.callsOf('set_starred')[0].args).toEqual({ messageIds: [1, 2], starred: true });
    expect(screen.getByRole('button', { name: 'Unstar' })).toBeTruthy();
  });

  it('a failed unsubscribe brings the chip back', async () => {
    shell.answer('unsubscribe', { err: { code: 'mail', message: 'no unsubscribe address' } });
    await open([threadMessage(1, { canUnsubscribe: true })]);
    await fireEvent.click(screen.getByRole('button', { name: 'Unsubscribe' }));
    await settle();
    expect(shell.callsOf('unsubscribe')[0].args).toEqual({ messageId: 1 });
    expect(screen.getByRole('button', { name: 'Unsubscribe' })).toBeTruthy();
  });

  it('a translation shows its progress across focus changes and the translated body when done', async () => {
    shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
    await aiKeys.refresh();
    const translate = { showing: false, subject: null, cached: false, truncated: false };
    shell.answer('get_message_body', (args) => ({
      ok: messageBody(args.messageId as number, {
        translate:
          args.translated && args.messageId === 2 && shell.callsOf('ai_translate').length
            ? { ...translate, showing: true, subject: 'Reise' }
            : translate,
      }),
    }));
    await open([threadMessage(1), threadMessage(2)]);
    await fireEvent.click(screen.getByRole('button', { name: /Translate/ }));
    expect(shell.callsOf('ai_translate')[0].args).toMatchObject({ message: { messageId: 2, uid: 2 } });
    const channel = shell.channelOf('ai_translate');
    shell.push({ channel, index: 0, message: { type: 'progress', current: 1, total: 4 } });
    await settle();
    expect(screen.getByText(/Translating… 25%/)).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: /Earlier in thread/ }));
    await fireEvent.click(screen.getByText('snippet 1'));
    await settle();
    expect(screen.queryByText(/Translating/)).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: /Later in thread/ }));
    await fireEvent.click(screen.getByText('snippet 2'));
    await settle();
    expect(screen.getByText(/Translating… 25%/)).toBeTruthy();

    shell.push({ channel, index: 1, message: { type: 'done', citations: [] }, end: true });
    await settle();
    await settle();
    expect(bodyCalls().at(-1)).toEqual({ messageId: 2, showImages: false, translated: true });
    expect(screen.getByText(/Translated by AI/)).toBeTruthy();
    expect(screen.getByRole('button', { name: /Show original/ })).toBeTruthy();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Reise');
  });

  it('a translation run whose message is replaced by another with the same row id shows nothing on the new one', async () => {
    shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
    await aiKeys.refresh();
    const translate = { showing: false, subject: null, cached: false, truncated: false };
    shell.answer('get_message_body', (args) => ({ ok: messageBody(args.messageId as number, { translate }) }));
    await open([threadMessage(1), threadMessage(2)]);
    await fireEvent.click(screen.getByRole('button', { name: /Translate/ }));
    const channel = shell.channelOf('ai_translate');
    shell.push({ channel, index: 0, message: { type: 'progress', current: 1, total: 4 } });
    await settle();
    expect(screen.getByText(/Translating… 25%/)).toBeTruthy();

    // Message 2 is deleted while its translation runs, and new mail of another account takes its
    // row id, in a conversation of its own.
    const newcomer = threadMessage(2, { folderId: 30, threadId: 3, uidValidity: 9, uid: 1, subject: 'Payslip' });
    shell.answer('get_thread', { ok: { id: 3, subject: 'Payslip', messages: [newcomer] } });
    mail.selectedThreadId = 3;
    await settle();
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Payslip');
    expect(screen.queryByText(/Translating/)).toBeNull();

    // The run ends as the native side ends it for a message gone: nowhere to be seen.
    shell.push({
      channel,
      index: 1,
      message: { type: 'error', code: 'mail', message: 'message no longer exists' },
      end: true,
    });
    await settle();
    expect(screen.queryByText(/no longer exists/)).toBeNull();
    expect(screen.queryByText(/Translating/)).toBeNull();
    expect(screen.queryByRole('button', { name: /Retry/ })).toBeNull();
  });

  it('an ask session and an unsubscribe whose message is replaced by another with the same row id show nothing on the new one', async () => {
    const sessions = await withAiKey(shell);
    const { container } = await open([threadMessage(1), threadMessage(2, { canUnsubscribe: true })], { sessions });
    await fireEvent.click(screen.getByRole('button', { name: /Ask/ }));
    sessions.send(sessions.askFor(threadMessage(2))!, 'When is the rent due?');
    const channel = shell.channelOf('ai_ask');
    shell.push({ channel, index: 0, message: { type: 'delta', text: 'By the fifth.' } });
    shell.push({ channel, index: 1, message: { type: 'done', citations: [] }, end: true });
    await fireEvent.click(screen.getByRole('button', { name: 'Unsubscribe' }));
    await settle();
    expect(container.querySelector('.dock')?.textContent).toContain('By the fifth.');
    expect(screen.getByText(/Unsubscribed/)).toBeTruthy();

    // Message 2 is deleted, and new mail of another account takes its row id, in a conversation of
    // its own.
    const newcomer = threadMessage(2, {
      folderId: 30,
      threadId: 3,
      uidValidity: 9,
      uid: 1,
      subject: 'Payslip',
      canUnsubscribe: true,
    });
    shell.answer('get_thread', { ok: { id: 3, subject: 'Payslip', messages: [newcomer] } });
    mail.selectedThreadId = 3;
    await settle();
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Payslip');
    expect(container.querySelector('.dock')).toBeNull();
    expect(screen.queryByText(/By the fifth/)).toBeNull();
    expect(screen.queryByText(/Unsubscribed/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Unsubscribe' })).toBeTruthy();

    // Its own ask starts empty and names the newcomer.
    ui.readingAi!.ask();
    await settle();
    expect(container.querySelector('.dock')?.textContent).not.toContain('rent');
    sessions.send(sessions.askFor(newcomer)!, 'What is this?');
    expect(shell.callsOf('ai_ask').map((c) => c.args.message)).toEqual([
      { messageId: 2, folderId: 10, uidValidity: 1, uid: 2 },
      { messageId: 2, folderId: 30, uidValidity: 9, uid: 1 },
    ]);
  });

  it('the security bar lists the sender signals', async () => {
    shell.answer('get_message_body', {
      ok: messageBody(1, {
        security: { sender: [{ code: 'auth_fail' }, { code: 'lookalike_domain', param: 'bank.com' }], links: [] },
      }),
    });
    await open([threadMessage(1)]);
    expect(screen.getByRole('alert').textContent).toContain(
      "the message failed sender authentication · the sender's domain imitates bank.com",
    );
  });

  describe('Q and T pressed while the conversation is still loading', () => {
    const thread = (id: number) =>
      id === 1
        ? { id: 1, subject: 'Trip', messages: [threadMessage(1), threadMessage(2)] }
        : { id, subject: 'Other', messages: [threadMessage(7)] };
    const translate = { showing: false, subject: null, cached: false, truncated: false };
    const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_thread: (args) => thread(args.threadId as number),
      get_message_body: (args) => messageBody(args.messageId as number, { translate }),
    };

    async function withKey() {
      const sessions = await withAiKey(shell);
      await bootMail(shell, convRows(2), { folders: [inbox, sent], settings: {} });
      for (const [cmd, answer] of Object.entries(answers)) shell.answer(cmd, (args) => ({ ok: answer(args) }));
      render(ReadingPane, { sessions });
      return sessions;
    }

    /** Holds the answers to `cmd`, as a slow native side would, until the returned function is called. */
    function hold(cmd: string): () => void {
      const held = shell.hold(cmd);
      return () => {
        shell.answer(cmd, (args) => ({ ok: answers[cmd](args) }));
        const args = shell.callsOf(cmd).slice(-held.length);
        held.forEach((give, i) => give({ ok: answers[cmd](args[i].args) }));
      };
    }

    it.each([
      { key: 'Q', held: 'get_thread' },
      { key: 'T', held: 'get_thread' },
      { key: 'T', held: 'get_message_body' },
    ])('$key while $held is unanswered acts on the message once it is shown', async ({ key, held }) => {
      const sessions = await withKey();
      const release = hold(held);
      mail.selectedThreadId = 1;
      await settle();
      if (key === 'Q') ui.readingAi!.ask();
      else ui.readingAi!.translate!();
      await settle();
      expect(sessions.askFor(threadMessage(2))?.open ?? false).toBe(false);
      expect(shell.callsOf('ai_translate')).toHaveLength(0);

      release();
      await settle();
      await settle();
      if (key === 'Q') expect(sessions.askFor(threadMessage(2))?.open).toBe(true);
      else
        expect(shell.callsOf('ai_translate').map((c) => (c.args.message as { messageId: number }).messageId)).toEqual([
          2,
        ]);
    });

    it('a key pressed before another conversation is selected does nothing to that one', async () => {
      const sessions = await withKey();
      const release = hold('get_thread');
      mail.selectedThreadId = 1;
      await settle();
      ui.readingAi!.ask();
      mail.selectedThreadId = 2;
      release();
      await settle();
      await settle();
      expect(sessions.askFor(threadMessage(7))?.open ?? false).toBe(false);
    });

    it('pressed twice before the message is shown, Q leaves the dock closed', async () => {
      const sessions = await withKey();
      const release = hold('get_thread');
      mail.selectedThreadId = 1;
      await settle();
      ui.readingAi!.ask();
      ui.readingAi!.ask();
      release();
      await settle();
      await settle();
      expect(sessions.askFor(threadMessage(2))?.open ?? false).toBe(false);
    });
  });

  it('the ask button and the Q hook toggle the ask dock of the message in focus', async () => {
    const sessions = await withAiKey(shell);
    const { container } = await open([threadMessage(1), threadMessage(2)], { sessions });
    expect(ui.openMessage?.id).toBe(2);
    await fireEvent.click(screen.getByRole('button', { name: /Ask/ }));
    expect(sessions.askFor(threadMessage(2))).toMatchObject({ open: true, title: 'Trip', flagged: false });
    expect(container.querySelector('.dock')).not.toBeNull();
    ui.readingAi!.ask();
    await settle();
    expect(sessions.askFor(threadMessage(2))!.open).toBe(false);
    expect(container.querySelector('.dock')).toBeNull();
  });
});
