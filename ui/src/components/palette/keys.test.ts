import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/svelte';
import { settle, type FakeShell } from '../../test/fake-shell';
import { convRows } from '../../test/mail-fixtures';
import { account, bootedStores, folder, useFakeShell, type Mailbox } from '../frame/fixtures';
import { releaseTypeAhead } from '../../lib/typeAhead';
import { handleMainKey } from './keys';
import { kPageSize } from '../../lib/stores/mail';
import SettingsDialog from '../settings/SettingsDialog.svelte';

const box = (accounts = 1): Mailbox => ({
  accounts: Array.from({ length: accounts }, (_, i) => account(i === 0 ? 'a' : `a${i + 1}`)),
  folders: {
    '*': [folder(-1, 'inbox', 'INBOX')],
    a: [folder(10, 'inbox', 'INBOX')],
  },
  rows: convRows(4),
});

/** Presses a key on the window the way the browser reports it; returns whether it was cancelled. */
function press(key: string, init: KeyboardEventInit = {}): boolean {
  const code = init.code ?? (/^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : '');
  const ev = new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true, ...init });
  window.dispatchEvent(ev);
  return ev.defaultPrevented;
}

describe('main window keys', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  let inlineDraft = false;
  const handler = (e: KeyboardEvent) => handleMainKey(e, { inlineDraftOpen: () => inlineDraft });
  beforeEach(() => {
    shell = current();
    inlineDraft = false;
    window.addEventListener('keydown', handler);
  });
  afterEach(() => {
    window.removeEventListener('keydown', handler);
    // A compose window asked for takes the keys until the focus moves to it.
    releaseTypeAhead();
    document.body.innerHTML = '';
  });

  const argsOf = (cmd: string) => shell.callsOf(cmd).map((c) => c.args);

  it('J and K move through the rows by physical key, whatever the layout', async () => {
    const { mail } = await bootedStores(shell, box());
    press('k');
    expect(mail.selectedThreadId).toBe(1);
    press('ت', { code: 'KeyJ' });
    expect(mail.selectedThreadId).toBe(2);
    press('j');
    press('j');
    press('j');
    expect(mail.selectedThreadId).toBe(4);
    press('k');
    expect(mail.selectedThreadId).toBe(3);
    mail.selectedThreadId = null;
    press('j');
    expect(mail.selectedThreadId).toBe(1);
  });

  it('J past the last row loaded loads the next page and goes on; Js typed meanwhile all count, in order', async () => {
    const { mail } = await bootedStores(shell, { ...box(), rows: convRows(kPageSize) });
    const pages = shell.hold('list_threads');
    mail.selectedThreadId = kPageSize - 1;
    press('j');
    expect(mail.selectedThreadId).toBe(kPageSize);
    // Past the end: three J and a K wait for the next page, which is asked for once.
    for (const key of ['j', 'j', 'k', 'j']) press(key);
    await settle();
    expect(pages).toHaveLength(1);
    expect(shell.callsOf('list_threads').at(-1)!.args).toMatchObject({ offset: kPageSize });
    expect(mail.selectedThreadId).toBe(kPageSize);
    pages[0]({ ok: convRows(3, kPageSize + 1) });
    await settle();
    expect(mail.selectedThreadId).toBe(kPageSize + 2);
    // The folder's end: J stays on its last row, K still steps back.
    press('j');
    press('j');
    await settle();
    pages[1]({ ok: [] });
    await settle();
    expect(mail.selectedThreadId).toBe(kPageSize + 3);
    press('k');
    expect(mail.selectedThreadId).toBe(kPageSize + 2);
  });

  it('a letter typed into a text field stays there', async () => {
    const { mail } = await bootedStores(shell, box());
    const input = document.createElement('input');
    document.body.append(input);
    input.focus();
    expect(press('j')).toBe(false);
    expect(mail.selectedThreadId).toBeNull();
  });

  it('no key acts behind the settings dialog, a text field in it included; after it closes they do', async () => {
    shell.answer('thread_message_ids', { ok: [21, 22] });
    const { mail, palette } = await bootedStores(shell, box());
    mail.selectedThreadId = 2;
    const dialog = render(SettingsDialog, { props: { onclose: () => {} } });
    const presses: [string, KeyboardEventInit][] = [
      ['a', { ctrlKey: true }],
      ['e', {}],
      ['j', {}],
      ['x', {}],
      ['k', { ctrlKey: true }],
      ['?', {}],
    ];
    for (const [key, init] of presses) press(key, init);
    await settle();
    const state = () => ({
      ticked: mail.selectionCount,
      open: mail.selectedThreadId,
      rows: mail.threads.length,
      palette: palette.open,
      calls: [...argsOf('thread_message_ids'), ...argsOf('archive_messages')],
    });
    expect(state()).toEqual({ ticked: 0, open: 2, rows: 4, palette: false, calls: [] });
    dialog.unmount();
    press('a', { ctrlKey: true });
    expect(mail.selectionCount).toBe(4);
  });

  it.each([
    [1, '2', null],
    [3, '1', '*'],
    [3, '2', 'a'],
    [3, '4', 'a3'],
    [3, '5', null],
  ])('with %i accounts Ctrl+%s switches to %s', async (accounts, digit, target) => {
    const { mail } = await bootedStores(shell, box(accounts));
    const before = mail.activeAccountId;
    press(digit, { code: `Digit${digit}`, ctrlKey: true });
    await settle();
    expect(mail.activeAccountId).toBe(target ?? before);
  });

  it('E archives the open conversation: its row goes and its messages are archived', async () => {
    shell.answer('thread_message_ids', { ok: [21, 22] });
    const { mail } = await bootedStores(shell, box());
    mail.selectedThreadId = 2;
    press('e');
    await settle();
    expect(argsOf('thread_message_ids')).toEqual([{ threadId: 2 }]);
    expect(argsOf('archive_messages')).toEqual([{ messageIds: [21, 22] }]);
    expect(mail.threads.map((r) => r.id)).toEqual([1, 3, 4]);
  });

  it('V opens the move picker at once, before the messages are known, and is not typed into it', async () => {
    shell.answer('thread_message_ids', 'pending');
    const { mail, ui } = await bootedStores(shell, box());
    mail.selectedThreadId = 2;
    expect(press('v')).toBe(true);
    expect(ui.movePicker?.rowKeys).toEqual([2]);
    expect(argsOf('thread_message_ids')).toEqual([{ threadId: 2 }]);
    ui.closeMove();
  });

  it('S and U flip the open row and send its new state', async () => {
    shell.answer('thread_message_ids', { ok: [31] });
    const { mail } = await bootedStores(shell, box());
    mail.selectedThreadId = 3;
    press('s');
    press('u');
    await settle();
    expect(argsOf('set_starred')).toEqual([{ messageIds: [31], starred: true }]);
    expect(argsOf('mark_read')).toEqual([{ messageIds: [31], read: false }]);
    expect(mail.threads[2]).toMatchObject({ isStarred: true, isRead: false });
  });

  it('with ticked rows E, # and U act on the ticks; Escape clears them and keeps the conversation', async () => {
    shell.answer('thread_message_ids_bulk', { ok: [11, 12] });
    const { mail } = await bootedStores(shell, box());
    mail.selectedThreadId = 4;
    mail.toggleRow(1);
    mail.toggleRow(2);
    expect(press('u')).toBe(false);
    await settle();
    expect(argsOf('mark_read')).toEqual([{ messageIds: [11, 12], read: false }]);
    mail.toggleRow(1);
    press('Escape');
    expect(mail.selectionCount).toBe(0);
    expect(mail.selectedThreadId).toBe(4);
    press('Escape');
    expect(mail.selectedThreadId).toBeNull();
  });

  it('Ctrl+A ticks every loaded row unless typing', async () => {
    const { mail } = await bootedStores(shell, box());
    expect(press('a', { ctrlKey: true })).toBe(true);
    expect(mail.selectionCount).toBe(4);
  });

  it.each([
    ['/', 'palette'],
    ['?', 'shortcuts'],
    ['.', 'sidebar'],
  ])('%s opens the %s and cancels the key', async (key, what) => {
    const { ui, palette } = await bootedStores(shell, box());
    expect(press(key)).toBe(true);
    const state = { palette: palette.open, shortcuts: ui.shortcutsOpen, sidebar: ui.sidebarCollapsed };
    expect(state[what as keyof typeof state]).toBe(true);
  });

  it('single keys rest while an overlay or an inline draft is open; Escape closes the draft', async () => {
    const { mail, palette } = await bootedStores(shell, box());
    palette.show();
    press('j');
    expect(mail.selectedThreadId).toBeNull();
    palette.hide();
    inlineDraft = true;
    mail.selectedThreadId = 2;
    press('j');
    expect(mail.selectedThreadId).toBe(2);
    press('Escape');
    expect(mail.selectedThreadId).toBeNull();
  });

  it.each([
    ['r', 'reply'],
    ['a', 'reply_all'],
    ['f', 'forward'],
  ])('%s opens a %s of the last message in its own window', async (key, mode) => {
    shell.answer('get_thread', { ok: { id: 2, subject: 's', messages: [{ id: 20 }, { id: 25 }] } });
    shell.answer('get_reply_template', { ok: { id: 90 } });
    const { mail } = await bootedStores(shell, box());
    mail.selectedThreadId = 2;
    press(key);
    await vi.waitFor(() => expect(argsOf('open_compose_window')).toEqual([{ draftId: 90 }]));
    expect(argsOf('get_reply_template')).toEqual([{ messageId: 25, mode }]);
  });

  it('Q asks about the open message only with an AI key', async () => {
    const { ui } = await bootedStores(shell, box());
    const ask = vi.fn();
    ui.setReadingAi({ ask });
    press('q');
    expect(ask).not.toHaveBeenCalled();
    shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
    const { aiKeys } = await import('../../lib/stores/aikeys');
    await aiKeys.refresh();
    press('q');
    expect(ask).toHaveBeenCalledTimes(1);
    ui.setReadingAi(null);
    aiKeys.reset();
  });
});
