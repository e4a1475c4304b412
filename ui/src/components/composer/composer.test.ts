import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import Composer from './Composer.svelte';
import AddressField from './AddressField.svelte';
import { pastedName, splitQuotedTail, splitTypedAddress, takeSubjectLine } from './writing';
import { setLocale } from '../../lib/i18n';
import { aiKeys } from '../../lib/stores/aikeys';
import type { Draft } from '../../lib/ipc/types';
import { FakeShell, nextFrame, settle } from '../../test/fake-shell';
import { allNamed, button, queryButton, getNamed, roleText } from '../../test/queries';

const kQuote = '\n\nOn Mon, Ann <ann@x.io> wrote:\n> Can we meet?\n';

function draftOf(fields: Partial<Draft> = {}): Draft {
  return {
    id: 5,
    accountId: 'a1',
    replyToMessageId: null,
    mode: 'new',
    to: 'bob@x.io',
    cc: '',
    bcc: '',
    subject: '',
    body: '',
    originMessageId: null,
    ...fields,
  };
}

const accounts = [
  { id: 'a1', email: 'me@x.io', displayName: 'Me', provider: 'custom' },
  { id: 'a2', email: 'work@y.io', displayName: null, provider: 'custom' },
];

describe('composer text rules', () => {
  it.each([
    ['no tail', 'Hello', 'Hello', ''],
    ['quoted reply', `Thanks${kQuote}`, 'Thanks', kQuote],
    ['signature', 'Hi\n\n-- \nMe\n', 'Hi', '\n\n-- \nMe\n'],
    ['signature before the quote', `Hi\n\n-- \nMe${kQuote}`, 'Hi', `\n\n-- \nMe${kQuote}`],
    ['"On" paragraph without a wrote line', 'Hi\n\nOn second thought, no.', 'Hi\n\nOn second thought, no.', ''],
  ])('splitQuotedTail: %s', (_, body, own, tail) => {
    expect(splitQuotedTail(body)).toEqual({ own, tail });
  });

  it.each([
    ['Subject: Lunch\n\n\nHi Bob', 'Lunch', 'Hi Bob'],
    ['  subject:   Lunch  \nHi', 'Lunch', 'Hi'],
    ['Subject: Partial', 'Partial', ''],
    ['Subject:\nHi', null, 'Subject:\nHi'],
    ['Hi\nSubject: no', null, 'Hi\nSubject: no'],
  ])('takeSubjectLine(%j)', (text, subject, rest) => {
    expect(takeSubjectLine(text)).toEqual({ subject, text: rest });
  });

  it.each([
    ['image/png', 1, 'pasted-1.png'],
    ['image/svg+xml', 2, 'pasted-2.svg'],
    ['', 3, 'pasted-3.bin'],
    ['application/', 4, 'pasted-4.bin'],
  ])('pastedName(%j, %d)', (type, n, name) => {
    expect(pastedName(type, n)).toBe(name);
  });

  it.each([
    ['nothing yet', '', '', ''],
    ['first address', 'an', '', 'an'],
    ['after a comma', 'ann@x.io, an', 'ann@x.io,', ' an'],
    ['after a semicolon', 'ann@x.io; an', 'ann@x.io;', ' an'],
    ['comma inside a quoted name', '"Doe, J', '', '"Doe, J'],
    ['after a quoted name with a comma', '"Doe, J" <j@x.io>, an', '"Doe, J" <j@x.io>,', ' an'],
    ['escaped quote stays inside', '"a\\", b', '', '"a\\", b'],
    ['comma inside a comment', 'ann@x.io (Ann, Sales', '', 'ann@x.io (Ann, Sales'],
    ['comma inside angle brackets', 'Ann <ann,', '', 'Ann <ann,'],
    ['inside a group', 'Team: an', 'Team:', ' an'],
    ['after a group', 'Team: a@x.io; b', 'Team: a@x.io;', ' b'],
    ['colon after an address opens no group', 'x@[IPv6:1', '', 'x@[IPv6:1'],
  ])('splitTypedAddress: %s', (_, text, head, typed) => {
    expect(splitTypedAddress(text)).toEqual({ head, typed });
  });
});

describe('Composer', () => {
  let shell: FakeShell;
  beforeAll(async () => {
    await setLocale('en');
    // jsdom's Blob has no arrayBuffer(); the web view's has.
    Blob.prototype.arrayBuffer ??= function (this: Blob) {
      return new Promise<ArrayBuffer>((resolve) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result as ArrayBuffer);
        reader.readAsArrayBuffer(this);
      });
    };
  });
  beforeEach(() => {
    shell = new FakeShell().install();
    shell.answer('get_draft', { ok: draftOf() });
    shell.answer('list_draft_attachments', { ok: [] });
    shell.answer('list_accounts', { ok: accounts });
    shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
    let nextId = 100;
    shell.answer('add_draft_attachment', (args) => ({
      ok: {
        id: nextId++,
        draftId: 5,
        filename: args.filename,
        mimeType: args.mimeType,
        size: (args.data as number[]).length,
      },
    }));
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    aiKeys.reset();
    shell.uninstall();
  });

  async function open(props: Record<string, unknown> = {}) {
    const cb = { onsent: vi.fn(), ondiscarded: vi.fn(), onclose: vi.fn(), onsaved: vi.fn() };
    const r = render(Composer, { draftId: 5, ...cb, ...props });
    await vi.waitFor(() => expect(r.container.querySelector('textarea.body')).toBeTruthy());
    await settle();
    return { ...r, cb, body: r.container.querySelector('textarea.body') as HTMLTextAreaElement };
  }

  it.each([
    ['a new message with two accounts', draftOf(), accounts, true],
    ['a reply', draftOf({ mode: 'reply', replyToMessageId: 9, originMessageId: 9 }), accounts, false],
    ['a new message with one account', draftOf(), accounts.slice(0, 1), false],
  ])('%s shows the From list: %s', async (_, draft, accs, shown) => {
    shell.answer('get_draft', { ok: draft });
    shell.answer('list_accounts', { ok: accs });
    await open({ inWindow: true });
    expect(screen.queryByText('From') !== null).toBe(shown);
  });

  it.each([
    ['a new message', 'To', draftOf({ to: '' })],
    ['a reply', 'body', draftOf({ mode: 'reply', replyToMessageId: 9, body: kQuote })],
    ['a forward', 'body', draftOf({ mode: 'forward', to: '', body: kQuote })],
  ])('%s in its window takes typing in its %s before its attachments and accounts arrive', async (_, field, draft) => {
    shell.answer('get_draft', { ok: draft });
    shell.answer('list_draft_attachments', 'pending');
    shell.answer('list_accounts', 'pending');
    const { container, body } = await open({ inWindow: true });
    const to = container.querySelector('.address-field input');
    expect(document.activeElement).toBe(field === 'To' ? to : body);
    if (field === 'body') expect([body.selectionStart, body.selectionEnd]).toEqual([0, 0]);
  });

  it('Tab goes from To past the Cc button; Ctrl+Shift+C opens Cc and Bcc with the caret in Cc', async () => {
    const { container } = await open({ inWindow: true });
    expect(button('Cc').tabIndex).toBe(-1);
    expect(container.querySelectorAll('.address-field')).toHaveLength(1);
    await fireEvent.keyDown(document.activeElement!, { key: 'C', code: 'KeyC', ctrlKey: true, shiftKey: true });
    await settle();
    const fields = container.querySelectorAll<HTMLInputElement>('.address-field input');
    expect([...fields].map((f) => f.closest('label')?.textContent?.trim())).toEqual(['To', 'Cc', 'Bcc']);
    expect(document.activeElement).toBe(fields[1]);
    expect(queryButton('Cc')).toBeNull();
  });

  it('a server save hides the From list, and closing afterwards keeps the draft', async () => {
    const { body, cb } = await open({ inWindow: true });
    expect(screen.getByText('From')).toBeTruthy();
    expect(getNamed('option', 'Me <me@x.io>')).toBeTruthy();
    await fireEvent.input(body, { target: { value: 'Hi' } });
    await fireEvent.keyDown(window, { key: 's', ctrlKey: true });
    await settle();
    expect(shell.callsOf('save_server_draft').map((c) => (c.args.draft as Draft).body)).toEqual(['Hi']);
    expect(screen.queryByText('From')).toBeNull();
    expect(screen.getByText('Draft saved')).toBeTruthy();
    await fireEvent.click(button(/close/i));
    expect(shell.callsOf('delete_draft')).toHaveLength(0);
    expect(cb.onclose).toHaveBeenCalled();
  });

  it('a new sender brings its signature; a refused change keeps the old sender', async () => {
    shell.answer('get_draft', { ok: draftOf({ body: 'Hi\n\n-- \nMe' }) });
    shell.answer('set_draft_account', { ok: { body: 'Hi\n\n-- \nWork' } });
    const { body, container } = await open();
    const from = container.querySelector('select')!;
    await fireEvent.change(from, { target: { value: 'a2' } });
    await settle();
    expect(shell.callsOf('set_draft_account')[0].args).toEqual({ draftId: 5, accountId: 'a2', body: 'Hi\n\n-- \nMe' });
    expect(body.value).toBe('Hi\n\n-- \nWork');
    shell.answer('set_draft_account', { err: { code: 'db', message: 'Account is gone' } });
    await fireEvent.change(from, { target: { value: 'a1' } });
    await settle();
    expect(roleText('alert')).toBe('Account is gone');
    expect(from.value).toBe('a2');
  });

  it('closing a compose window that was never saved to the server deletes the draft', async () => {
    const { body, cb } = await open({ inWindow: true });
    await fireEvent.input(body, { target: { value: 'Hi' } });
    await fireEvent.click(button(/close/i));
    expect(shell.callsOf('delete_draft').map((c) => c.args)).toEqual([{ draftId: 5 }]);
    expect(cb.onclose).toHaveBeenCalledTimes(1);
  });

  it('inline, leaving with unsaved changes saves to the server instead', async () => {
    const { body, unmount } = await open();
    await fireEvent.input(body, { target: { value: 'Draft text' } });
    unmount();
    expect(shell.callsOf('delete_draft')).toHaveLength(0);
    expect(shell.callsOf('save_server_draft').map((c) => (c.args.draft as Draft).body)).toEqual(['Draft text']);
  });

  it('saves locally 800 ms after the last change', async () => {
    const { body, cb } = await open();
    vi.useFakeTimers();
    await fireEvent.input(body, { target: { value: 'a' } });
    await vi.advanceTimersByTimeAsync(500);
    await fireEvent.input(body, { target: { value: 'ab' } });
    await vi.advanceTimersByTimeAsync(799);
    expect(shell.callsOf('update_draft')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsOf('update_draft').map((c) => (c.args.draft as Draft).body)).toEqual(['ab']);
    expect(cb.onsaved).toHaveBeenCalledWith(expect.objectContaining({ body: 'ab' }));
  });

  it('sends after saving, remembers the sender, and allows another try after a failure', async () => {
    shell.answer('send_draft', { err: { code: 'smtp', message: 'Relay refused' } });
    const { cb } = await open();
    const send = button('Send');
    await fireEvent.click(send);
    await settle();
    expect(roleText('alert')).toBe('Relay refused');
    expect(send.disabled).toBe(false);
    shell.answer('send_draft', { ok: null });
    await fireEvent.click(send);
    await settle();
    expect(
      shell.calls.map((c) => c.cmd).filter((c) => ['update_draft', 'send_draft', 'set_setting'].includes(c)),
    ).toEqual(['update_draft', 'send_draft', 'update_draft', 'send_draft', 'set_setting']);
    expect(shell.callsOf('set_setting')[0].args).toEqual({ key: 'last_from_account', value: 'a1' });
    expect(cb.onsent).toHaveBeenCalledTimes(1);
  });

  it('refuses a file over 25 MB but attaches the others dropped with it', async () => {
    const { container } = await open();
    const big = new File(['x'], 'big.iso', { type: 'application/x-iso9660-image' });
    Object.defineProperty(big, 'size', { value: 30 * 1024 * 1024 });
    const small = new File(['hey'], 'note.txt', { type: 'text/plain' });
    const odd = new File(['\u0001'], 'blob', { type: '' });
    await fireEvent.drop(container.querySelector('.compose-form')!, {
      dataTransfer: { files: [big, small, odd], types: ['Files'] },
    });
    await vi.waitFor(() => expect(shell.callsOf('add_draft_attachment')).toHaveLength(2));
    expect(shell.callsOf('add_draft_attachment').map((c) => c.args)).toEqual([
      { draftId: 5, filename: 'note.txt', mimeType: 'text/plain', data: [104, 101, 121] },
      { draftId: 5, filename: 'blob', mimeType: 'application/octet-stream', data: [1] },
    ]);
    expect(roleText('alert')).toBe('File is too large (max 25 MB)');
    expect(screen.getByText('note.txt')).toBeTruthy();
    await fireEvent.click(button('Remove note.txt'));
    await settle();
    expect(shell.callsOf('remove_draft_attachment').map((c) => c.args)).toEqual([{ attachmentId: 100 }]);
    expect(screen.queryByText('note.txt')).toBeNull();
  });

  it("a file added before the draft's attachments arrive stays listed with them", async () => {
    const listed = shell.hold('list_draft_attachments');
    const { body } = await open();
    await fireEvent.paste(body, { clipboardData: { files: [new File(['hey'], 'note.txt')], items: [] } });
    await vi.waitFor(() => expect(screen.getByText('note.txt')).toBeTruthy());
    listed[0]({ ok: [{ id: 7, draftId: 5, filename: 'plan.pdf', mimeType: 'application/pdf', size: 9 }] });
    await settle();
    expect(allNamed('button', /^Remove /).map((b) => b.getAttribute('aria-label'))).toEqual([
      'Remove plan.pdf',
      'Remove note.txt',
    ]);
  });

  it('names pasted images without a name in turn and cancels the paste', async () => {
    const { body } = await open();
    for (const type of ['image/png', 'image/png', 'image/svg+xml']) {
      const ev = await fireEvent.paste(body, { clipboardData: { files: [new File(['p'], '', { type })], items: [] } });
      expect(ev).toBe(false);
    }
    await vi.waitFor(() => expect(shell.callsOf('add_draft_attachment')).toHaveLength(3));
    expect(shell.callsOf('add_draft_attachment').map((c) => c.args.filename)).toEqual([
      'pasted-1.png',
      'pasted-2.png',
      'pasted-3.svg',
    ]);
  });

  describe('AI writing', () => {
    const sent = new Map<number, number>();
    function aiStream(...messages: unknown[]) {
      const ch = shell.channelOf('ai_compose');
      for (const message of messages) {
        const index = sent.get(ch) ?? 0;
        sent.set(ch, index + 1);
        shell.push({ channel: ch, index, message });
      }
    }
    const instructionField = () =>
      screen.getByPlaceholderText(/Tell AI what to write|Refine or tweak/) as HTMLTextAreaElement;

    async function instruct(text: string) {
      await fireEvent.input(instructionField(), { target: { value: text } });
      await fireEvent.keyDown(instructionField(), { key: 'Enter', ctrlKey: true });
    }

    it('fills the subject from the AI until the user types one, and keeps the quote under every version', async () => {
      shell.answer('get_draft', { ok: draftOf({ body: kQuote }) });
      const { body } = await open();
      await instruct('ask for a meeting');
      aiStream({ type: 'delta', text: 'Subject: Meeting\n\nCan we ' }, { type: 'delta', text: 'meet?' });
      await nextFrame();
      await settle();
      const subject = screen.getByLabelText('Subject') as HTMLInputElement;
      expect(subject.value).toBe('Meeting');
      expect(body.value).toBe(`Can we meet?\n${kQuote}`);
      aiStream({ type: 'done', citations: [] });
      await settle();
      expect(instructionField().value).toBe('');

      await fireEvent.input(subject, { target: { value: 'My subject' } });
      await instruct('more formal');
      expect(shell.callsOf('ai_compose')[1].args.turns).toEqual([
        { role: 'user', content: 'ask for a meeting' },
        { role: 'assistant', content: 'Subject: My subject\n\nCan we meet?' },
        { role: 'user', content: 'more formal' },
      ]);
      aiStream(
        { type: 'delta', text: 'Subject: Formal meeting\nWould you be available?' },
        { type: 'done', citations: [] },
      );
      await settle();
      expect(subject.value).toBe('My subject');
      expect(body.value).toBe(`Would you be available?\n${kQuote}`);

      // Restoring the first version keeps the quote and drops the later one.
      await fireEvent.click(button(/ask for a meeting/));
      expect(body.value).toBe(`Can we meet?\n${kQuote}`);
      expect(queryButton(/more formal/)).toBeNull();
    });

    it('a tone chip after a hand edit sends the edited text as the last version', async () => {
      shell.answer('get_draft', { ok: draftOf({ mode: 'reply', replyToMessageId: 9, body: kQuote }) });
      const { body } = await open();
      await instruct('say yes');
      aiStream({ type: 'delta', text: 'Yes, Tuesday works.' }, { type: 'done', citations: [] });
      await settle();
      await fireEvent.input(body, { target: { value: `Yes, Tuesday at 3 works.\n${kQuote}` } });
      await fireEvent.click(button('Shorter'));
      const args = shell.callsOf('ai_compose')[1].args;
      expect(args.replyToMessageId).toBe(9);
      expect(args.turns).toEqual([
        { role: 'user', content: 'say yes' },
        { role: 'assistant', content: 'Yes, Tuesday at 3 works.' },
        { role: 'user', content: 'Shorter' },
      ]);
    });

    it.each([
      [
        'an empty answer',
        [{ type: 'done', citations: [] }],
        'AI returned an empty draft — try rephrasing your prompt.',
      ],
      [
        'an error',
        [{ type: 'error', code: 'ai', message: 'Model refused' }],
        'The AI provider reported a problem. (Model refused)',
      ],
      [
        'a service asking for an hour',
        [{ type: 'error', code: 'ai_overloaded', message: 'the AI service is limiting requests (retry after 3600 s)' }],
        'The AI provider is limiting requests right now. Try again in about an hour.',
      ],
    ])('%s shows its text and gives the body back', async (_, messages, text) => {
      shell.answer('get_draft', { ok: draftOf({ body: `My own words${kQuote}` }) });
      const { body } = await open();
      await instruct('polish');
      expect(shell.callsOf('ai_compose')[0].args.turns).toEqual([
        { role: 'user', content: 'polish\n\nSubject: \n\nMy own words' },
      ]);
      expect(body.value).toBe(kQuote);
      aiStream(...messages);
      await settle();
      expect(roleText('alert')).toBe(text);
      expect(body.value).toBe(`My own words${kQuote}`);
    });

    it('a draft opened with a subject keeps it when the AI writes one', async () => {
      shell.answer('get_draft', { ok: draftOf({ subject: 'Budget' }) });
      const { body } = await open();
      await instruct('ask for the figures');
      aiStream({ type: 'delta', text: 'Subject: Figures\n\nCould you send them?' }, { type: 'done', citations: [] });
      await settle();
      expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('Budget');
      expect(body.value).toBe('Could you send them?');
    });

    it('the text the user wrote before the first version comes back with "Your text", quote and subject too', async () => {
      shell.answer('get_draft', { ok: draftOf({ body: `My own words${kQuote}` }) });
      const { body } = await open();
      await instruct('polish');
      aiStream({ type: 'delta', text: 'Subject: Polished\n\nBetter words' }, { type: 'done', citations: [] });
      await settle();
      const subject = screen.getByLabelText('Subject') as HTMLInputElement;
      expect([subject.value, body.value]).toEqual(['Polished', `Better words\n${kQuote}`]);

      await fireEvent.click(button(/^Your text/));
      expect([subject.value, body.value]).toEqual(['', `My own words${kQuote}`]);
      expect(queryButton(/^polish/)).toBeNull();
      expect(queryButton(/^Your text/)).toBeNull();
      // The AI starts afresh from the user's text.
      await instruct('shorter');
      expect(shell.callsOf('ai_compose')[1].args.turns).toEqual([
        { role: 'user', content: 'shorter\n\nSubject: \n\nMy own words' },
      ]);
    });

    it('typing into the body while the AI writes there stops it and keeps every key', async () => {
      const { body } = await open();
      await instruct('write to Bob');
      aiStream({ type: 'delta', text: 'Dear Bob,' });
      await nextFrame();
      await settle();
      expect(body.value).toBe('Dear Bob,');
      await fireEvent.input(body, { target: { value: 'Dear Bob, I' } });
      expect(shell.callsOf('ai_cancel').map((c) => c.args.requestId)).toEqual([
        shell.callsOf('ai_compose')[0].args.requestId,
      ]);
      aiStream({ type: 'delta', text: ' hope you are well.' }, { type: 'done', citations: [] });
      await nextFrame();
      await settle();
      expect(body.value).toBe('Dear Bob, I');
      expect(instructionField().disabled).toBe(false);
    });

    it('Stop cancels the request and gives back the text that was set aside', async () => {
      shell.answer('get_draft', { ok: draftOf({ body: `Mine${kQuote}` }) });
      const { body } = await open();
      await instruct('write');
      expect(body.value).toBe(kQuote);
      await fireEvent.click(button('Stop'));
      await settle();
      expect(shell.callsOf('ai_cancel').map((c) => c.args.requestId)).toEqual([
        shell.callsOf('ai_compose')[0].args.requestId,
      ]);
      expect(instructionField().disabled).toBe(false);
      expect(body.value).toBe(`Mine${kQuote}`);
    });
  });

  describe('typing with an AI key', () => {
    /**
     * The fields and buttons Tab visits, in order: every control that takes the focus from Tab
     * (none has a positive tabindex, so the document's order is Tab's).
     */
    function tabStops(root: ParentNode): HTMLElement[] {
      return [...root.querySelectorAll<HTMLElement>('input, textarea, select, button, a[href], [tabindex]')].filter(
        (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && !el.hidden,
      );
    }
    const instructionField = () => screen.getByPlaceholderText(/Tell AI what to write|Refine or tweak/);

    it.each([
      ['without an AI key', false],
      ['with an AI key', true],
    ])('%s, Tab goes from To to Subject to the body', async (_, keyPresent) => {
      if (!keyPresent) {
        shell.answer('ai_key_status', {
          ok: { provider: 'anthropic', anthropic: false, openrouter: false, custom: false },
        });
      }
      const { container, body } = await open({ inWindow: true });
      expect(container.querySelector('.ai-bar') !== null).toBe(keyPresent);
      const to = container.querySelector<HTMLElement>('.address-field input')!;
      const stops = tabStops(container);
      const from = stops.indexOf(to);
      expect(stops.slice(from, from + 3)).toEqual([to, screen.getByLabelText('Subject'), body]);
    });

    it('no control of the AI bar is a Tab stop, before or after a version', async () => {
      const { container } = await open({ inWindow: true });
      const stopsInBar = () => tabStops(container).filter((el) => el.closest('.ai-bar'));
      expect(stopsInBar()).toEqual([]);
      await fireEvent.input(instructionField(), { target: { value: 'say hi' } });
      expect(stopsInBar()).toEqual([]);
      await fireEvent.keyDown(instructionField(), { key: 'Enter', ctrlKey: true });
      expect(stopsInBar()).toEqual([]);
      const ch = shell.channelOf('ai_compose');
      shell.push({ channel: ch, index: 0, message: { type: 'delta', text: 'Hi' } });
      shell.push({ channel: ch, index: 1, message: { type: 'done', citations: [] } });
      await settle();
      expect(button('Shorter')).toBeTruthy();
      expect(stopsInBar()).toEqual([]);
    });

    it('pressing an AI button leaves the caret where it was, so the next key is text', async () => {
      shell.answer('get_draft', { ok: draftOf({ body: 'Mine' }) });
      const { body } = await open({ inWindow: true });
      await fireEvent.input(instructionField(), { target: { value: 'say hi' } });
      const ch = () => shell.channelOf('ai_compose');
      // A press whose default goes ahead moves the focus onto the button.
      expect(await fireEvent.mouseDown(button(/^✦ Draft/))).toBe(false);
      await fireEvent.click(button(/^✦ Draft/));
      expect(await fireEvent.mouseDown(button('Stop'))).toBe(false);
      shell.push({ channel: ch(), index: 0, message: { type: 'delta', text: 'Hi' } });
      shell.push({ channel: ch(), index: 1, message: { type: 'done', citations: [] } });
      await settle();
      body.focus();
      for (const name of ['Shorter', 'Warmer', 'Formal', /^say hi/, /^Your text/]) {
        expect(await fireEvent.mouseDown(button(name)), String(name)).toBe(false);
      }
    });

    it('Ctrl+J puts the caret into the AI instruction; without a key it does nothing', async () => {
      const { body } = await open({ inWindow: true });
      body.focus();
      await fireEvent.keyDown(body, { key: 'j', code: 'KeyJ', ctrlKey: true });
      expect(document.activeElement).toBe(instructionField());
      cleanup();
      aiKeys.reset();
      shell.answer('ai_key_status', {
        ok: { provider: 'anthropic', anthropic: false, openrouter: false, custom: false },
      });
      const without = await open({ inWindow: true });
      without.body.focus();
      await fireEvent.keyDown(without.body, { key: 'j', code: 'KeyJ', ctrlKey: true });
      expect(document.activeElement).toBe(without.body);
    });
  });
});

describe('AddressField', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => {
    cleanup();
    shell.uninstall();
  });

  it('suggests only addresses not already given and completes the typed one', async () => {
    shell.answer('suggest_addresses', {
      ok: [
        { name: 'Ann', addr: 'ANN@x.io' },
        { name: null, addr: 'andy@y.io' },
        { name: 'Anna', addr: 'anna@z.io' },
      ],
    });
    let value = '';
    const onchange = vi.fn((v: string) => (value = v));
    const { rerender } = render(AddressField, { label: 'To', value, onchange });
    const input = screen.getByLabelText('To') as HTMLInputElement;
    await fireEvent.input(input, { target: { value: 'ann@x.io, an' } });
    await rerender({ value });
    await vi.waitFor(() => expect([...document.querySelectorAll('[role="option"]')]).toHaveLength(2));
    expect(shell.callsOf('suggest_addresses').map((c) => c.args)).toEqual([{ query: 'an' }]);
    expect([...document.querySelectorAll('[role="option"]')].map((o) => o.textContent!.trim())).toEqual([
      'andy@y.io',
      'Anna anna@z.io',
    ]);
    await fireEvent.keyDown(input, { key: 'ArrowUp' });
    await fireEvent.keyDown(input, { key: 'Enter' });
    expect(value).toBe('ann@x.io, anna@z.io, ');
    expect([...document.querySelectorAll('[role="option"]')]).toHaveLength(0);
  });

  describe('keys typed before the suggestions for the typed text arrive', () => {
    const people = [
      { name: 'Bob Smith', addr: 'bob.smith@x.io' },
      { name: null, addr: 'boris@y.io' },
    ];
    it.each([
      ['an address no suggestion holds', 'bob@x.io', 'Tab', 'bob@x.io', true],
      ['the start of one suggestion', 'bori', 'Enter', 'boris@y.io, ', false],
    ])('%s: typed %j, then %s', async (_, typed, key, result, keyPassesOn) => {
      shell.answer('suggest_addresses', (args) => ({
        ok: people.filter((p) => `${p.name ?? ''} ${p.addr}`.toLowerCase().includes(String(args.query))),
      }));
      let value = '';
      const onchange = vi.fn((v: string) => (value = v));
      const { rerender } = render(AddressField, { label: 'To', value, onchange });
      const input = screen.getByLabelText('To') as HTMLInputElement;
      await fireEvent.input(input, { target: { value: 'bo' } });
      await rerender({ value });
      await vi.waitFor(() => expect([...document.querySelectorAll('[role="option"]')]).toHaveLength(2));
      await fireEvent.input(input, { target: { value: typed } });
      await rerender({ value });
      const passed = await fireEvent.keyDown(input, { key });
      expect(value).toBe(result);
      expect(passed).toBe(keyPassesOn);
    });
  });

  it('completes after a quoted name with a comma and a semicolon, leaving the name whole', async () => {
    shell.answer('suggest_addresses', { ok: [{ name: 'Anna', addr: 'anna@z.io' }] });
    let value = '';
    const onchange = vi.fn((v: string) => (value = v));
    const { rerender } = render(AddressField, { label: 'To', value, onchange });
    const input = screen.getByLabelText('To') as HTMLInputElement;
    await fireEvent.input(input, { target: { value: '"Doe, John" <john@x.io>; an' } });
    await rerender({ value });
    await vi.waitFor(() => expect([...document.querySelectorAll('[role="option"]')]).toHaveLength(1));
    expect(shell.callsOf('suggest_addresses').map((c) => c.args)).toEqual([{ query: 'an' }]);
    await fireEvent.keyDown(input, { key: 'Enter' });
    expect(value).toBe('"Doe, John" <john@x.io>; anna@z.io, ');
  });
});
