import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { type FakeShell } from '../../test/fake-shell';
import { aiKeys } from '../../lib/stores/aikeys';
import { account, bootedStores, folder, useFakeShell, type Mailbox } from '../frame/fixtures';
import CommandPalette from './CommandPalette.svelte';
import type { SearchHit } from './commands';
import { directionsOf } from '../../test/queries';

const mailbox: Mailbox = {
  accounts: [account('a')],
  folders: { a: [folder(10, 'inbox', 'INBOX'), folder(11, 'junk', 'Junk'), folder(12, 'all', 'All')] },
};

const hit = (messageId: number, subject: string, preview: string | null = null): SearchHit => ({
  messageId,
  threadId: messageId * 10,
  folderId: 10,
  folderRole: 'inbox',
  who: 'Zoë Café',
  subject,
  date: 1_700_000_000,
  preview,
});

describe('CommandPalette', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  beforeEach(() => {
    shell = current();
  });
  afterEach(() => {
    vi.useRealTimers();
    aiKeys.reset();
  });

  async function open(opts: { aiKey?: boolean } = {}) {
    const stores = await bootedStores(shell, mailbox);
    if (opts.aiKey) {
      shell.answer('ai_key_status', {
        ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false },
      });
      await aiKeys.refresh();
    }
    vi.useFakeTimers();
    render(CommandPalette);
    stores.palette.show();
    await vi.advanceTimersByTimeAsync(0);
    return stores;
  }

  const input = () => screen.getByRole('textbox') as HTMLInputElement;
  const itemTexts = () => screen.queryAllByRole('option').map((o) => o.textContent!.replace(/\s+/g, ' ').trim());
  async function type(text: string) {
    await fireEvent.input(input(), { target: { value: text } });
  }
  const key = (k: string) => fireEvent.keyDown(input(), { key: k });

  it('an empty query lists the first four commands with their hints', async () => {
    await open();
    expect(input().placeholder).toBe('Search mail or type a command…');
    expect(itemTexts()).toEqual(['› New message Ctrl N', '› Toggle theme', '› Sync now', '› Toggle sidebar .']);
    expect(document.activeElement).toBe(input());
  });

  it('a query filters commands by label, with a go-to for every folder but All Mail', async () => {
    await open();
    await type('go to');
    expect(itemTexts()).toEqual(['› Go to Inbox', '› Go to Spam']);
    await key('ArrowDown');
    await key('Enter');
    expect(screen.queryByRole('textbox')).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('list_threads').at(-1)!.args).toMatchObject({ folderId: 11 });
  });

  it('searches after a pause in typing, clears below two letters, and offers the AI with a key', async () => {
    shell.answer('search_messages', { ok: [hit(1, 'Quarterly report', 'numbers inside')] });
    await open({ aiKey: true });
    expect(input().placeholder).toBe('Search ✦ AI');
    await type('qu');
    await vi.advanceTimersByTimeAsync(139);
    expect(shell.callsOf('search_messages')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsOf('search_messages').map((c) => c.args)).toEqual([{ query: 'qu', limit: 12, accountId: 'a' }]);
    expect(itemTexts().at(-1)).toContain('Quarterly report');
    await type('q');
    expect(itemTexts().some((t) => t.includes('Quarterly'))).toBe(false);
    await type('que');
    expect(itemTexts()[0]).toBe('✦ Ask Tavrin AI: “que”');
  });

  it('highlights the query in results and opens a result in its conversation', async () => {
    shell.answer('search_messages', { ok: [hit(3, 'Cafe menu', 'see you at the café')] });
    const { mail } = await open();
    await type('cafe');
    await vi.advanceTimersByTimeAsync(140);
    const marks = [...document.querySelectorAll('mark.hit')].map((m) => m.textContent);
    expect(marks).toEqual(['Café', 'Cafe', 'café']);
    // Correspondent, subject and preview each show in their own direction.
    expect(directionsOf(['Zoë', 'Café', 'menu', 'see you at the'])).toEqual({
      Zoë: 'auto',
      Café: 'auto',
      menu: 'auto',
      'see you at the': 'auto',
    });
    await fireEvent.click(screen.getAllByRole('option').at(-1)!);
    expect(screen.queryByRole('textbox')).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(mail.selectedThreadId).toBe(30);
  });

  it('Enter typed before the results for the words typed last waits for them, not the older results', async () => {
    shell.answer('search_messages', { ok: [hit(1, 'Report Q1')] });
    const { mail } = await open();
    await type('rep');
    await vi.advanceTimersByTimeAsync(140);
    expect(itemTexts().at(-1)).toContain('Report Q1');
    shell.answer('search_messages', { ok: [hit(2, 'Report Q2')] });
    await type('report q2');
    await key('Enter');
    expect(screen.queryByRole('textbox')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(140);
    expect(screen.queryByRole('textbox')).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(mail.selectedThreadId).toBe(20);
  });

  it('asks for the bodies of up to three results without a preview, then searches again', async () => {
    const hits = [hit(1, 'a'), hit(2, 'b', 'has one'), hit(3, 'c'), hit(4, 'd'), hit(5, 'e')];
    shell.answer('search_messages', { ok: hits });
    await open();
    await type('zzz');
    await vi.advanceTimersByTimeAsync(140);
    shell.answer('search_messages', { ok: hits.map((h) => ({ ...h, preview: `preview ${h.messageId}` })) });
    await vi.advanceTimersByTimeAsync(500);
    expect(shell.callsOf('prefetch_search_bodies').map((c) => c.args)).toEqual([{ messageIds: [1, 3, 4] }]);
    expect(shell.callsOf('search_messages')).toHaveLength(2);
    expect(itemTexts()[0]).toContain('preview 1');
  });

  it('a failed search finds nothing, and says so when the index is still being built', async () => {
    shell.answer('search_messages', { err: { code: 'db', message: 'database error: locked' } });
    await open();
    await type('xq');
    await vi.advanceTimersByTimeAsync(140);
    expect(screen.getByText('Nothing found')).toBeTruthy();

    shell.answer('search_messages', {
      err: {
        code: 'search_not_ready',
        message: 'Search is not ready yet: the search index is being rebuilt (40% done)',
      },
    });
    await type('xqz');
    await vi.advanceTimersByTimeAsync(140);
    expect(screen.queryByText('Nothing found')).toBeNull();
    expect(
      screen.getByText("Search isn't ready yet: your mail is being indexed after the update. Try again in a moment."),
    ).toBeTruthy();
  });

  it('arrow keys stay within the items and Enter with no items does nothing', async () => {
    await open();
    for (let i = 0; i < 6; i++) await key('ArrowDown');
    expect(screen.getAllByRole('option').at(-1)!.getAttribute('aria-selected')).toBe('true');
    await key('ArrowUp');
    expect(screen.getAllByRole('option')[2].getAttribute('aria-selected')).toBe('true');
    await type('qqqq');
    await key('Enter');
    expect(screen.getByRole('textbox')).toBeTruthy();
  });

  it('the AI item turns the palette into a chat; Escape goes back to the search', async () => {
    const { palette } = await open({ aiKey: true });
    await type('what is due this week');
    await key('Enter');
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('ai_chat')).toHaveLength(1);
    expect(shell.callsOf('ai_chat')[0].args).toMatchObject({
      turns: [{ role: 'user', content: 'what is due this week' }],
    });
    expect(screen.queryByPlaceholderText('Search ✦ AI')).toBeNull();
    expect(document.querySelector('.ai-chat')).not.toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await vi.advanceTimersByTimeAsync(0);
    expect(palette.open).toBe(true);
    expect(input().placeholder).toBe('Search ✦ AI');
    expect(shell.callsOf('ai_cancel')).toHaveLength(1);
  });

  it('Escape hides the palette; opening again starts empty', async () => {
    const { palette } = await open();
    await type('sync');
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(palette.open).toBe(false);
    palette.show();
    await vi.advanceTimersByTimeAsync(0);
    expect(input().value).toBe('');
  });
});
