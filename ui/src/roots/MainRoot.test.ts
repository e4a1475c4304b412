import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import MainRoot from './MainRoot.svelte';
import { FakeShell } from '../test/fake-shell';
import { account, answerMailbox, folder } from '../components/frame/fixtures';
import { convRows } from '../test/mail-fixtures';
import { setLocale } from '../lib/i18n';
import { mail } from '../lib/stores/mail';
import { ui } from '../lib/stores/ui';
import { releaseTypeAhead } from '../lib/typeAhead';

describe('main window', () => {
  let shell: FakeShell;
  beforeEach(async () => {
    // The window loads its booted frame while the splash shows; fake timers would never let that
    // load finish, so the module is loaded before they start.
    await import('../components/frame/MainFrame.svelte');
    vi.useFakeTimers();
    shell = new FakeShell().install();
    await setLocale('ar');
    ui.setSidebarCollapsed(false);
  });
  afterEach(() => {
    // A compose window asked for takes the keys until the focus moves to it.
    releaseTypeAhead();
    cleanup();
    mail.stop();
    shell.uninstall();
    vi.useRealTimers();
  });

  const splash = () => document.querySelector('section.splash');
  const themeWrites = () =>
    shell
      .callsOf('set_setting')
      .filter((c) => c.args.key === 'theme')
      .map((c) => c.args.value);

  // First: the page's mailbox store has never booted, as in a window that just opened.
  it('a failed boot shows the panes with the operation notice', async () => {
    answerMailbox(shell, { accounts: [], settings: { locale: 'en' } });
    shell.answer('list_accounts', { err: { code: 'db', message: 'database error: locked' } });
    const { container } = render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    expect(container.querySelector('main.panes')).not.toBeNull();
    expect(screen.getByRole('button', { name: "Something didn't go through — try again" })).toBeTruthy();
    expect(shell.callsOf('log_frontend_error').map((c) => c.args.message)).toEqual([
      expect.stringMatching(/^mail\.boot: /),
    ]);
    await vi.advanceTimersByTimeAsync(6000);
    expect(screen.queryByText("Something didn't go through — try again")).toBeNull();
  });

  it('with no account the splash is followed by the first-run screen, and the theme is written', async () => {
    answerMailbox(shell, { accounts: [] });
    const { container } = render(MainRoot);
    expect(splash()!.textContent).toContain('جارٍ فتح مساحة البريد…');
    await vi.advanceTimersByTimeAsync(719);
    expect(splash()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(splash()).toBeNull();
    expect(container.querySelector('main.first-run')).not.toBeNull();
    expect(container.querySelector('main.panes')).toBeNull();
    expect(themeWrites()).toEqual(['warm-light']);
    expect(shell.callsOf('ai_key_status')).toHaveLength(1);
  });

  it('applies the stored language, theme and sidebar before showing the panes', async () => {
    answerMailbox(shell, {
      accounts: [account('a')],
      folders: { a: [folder(10, 'inbox', 'INBOX')] },
      settings: { locale: 'en', theme: 'dark', sidebar_collapsed: 'on' },
    });
    const { container } = render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    expect(document.documentElement.lang).toBe('en');
    expect(document.documentElement.dataset.theme).toBe('cold-dark');
    expect(themeWrites()).toEqual(['cold-dark']);
    expect(container.querySelector('.app.tavrin-app main.panes')).not.toBeNull();
    expect(screen.getByRole('navigation').classList.contains('collapsed')).toBe(true);
    expect(screen.getByRole('button', { name: /Inbox/ })).toBeTruthy();
  });

  it('the booted window is built under the splash, its rows ready, its keys resting until the splash goes', async () => {
    answerMailbox(shell, {
      accounts: [account('a')],
      // A folder no earlier test selected: the page's mailbox store keeps its selection, and the
      // inbox's rows load only when the inbox is newly selected.
      folders: { a: [folder(12, 'inbox', 'INBOX')] },
      rows: convRows(2),
      settings: { locale: 'en', theme: 'dark' },
    });
    shell.answer('create_draft', { ok: { id: 5 } });
    const { container } = render(MainRoot);
    const newMessageKey = async () => {
      await fireEvent.keyDown(window, { key: 'n', code: 'KeyN', ctrlKey: true });
      await vi.advanceTimersByTimeAsync(0);
    };
    await vi.advanceTimersByTimeAsync(100);
    expect(splash()).not.toBeNull();
    // Built in the stored theme, with the inbox's rows, before the minimum time is over.
    expect(document.documentElement.dataset.theme).toBe('cold-dark');
    expect(container.querySelector('.app.tavrin-app main.panes')).not.toBeNull();
    expect(mail.threads).toHaveLength(2);
    await newMessageKey();
    expect(shell.callsOf('create_draft')).toEqual([]);
    await vi.advanceTimersByTimeAsync(620);
    expect(splash()).toBeNull();
    expect(container.querySelector('.app.tavrin-app main.panes')).not.toBeNull();
    await newMessageKey();
    expect(shell.callsOf('create_draft')).toHaveLength(1);
  });

  it('with the splash over before its rows come, the splash waits for them a moment, then the window shows', async () => {
    answerMailbox(shell, {
      accounts: [account('a')],
      folders: { a: [folder(13, 'inbox', 'INBOX')] },
      settings: { locale: 'en' },
    });
    shell.answer('list_threads', 'pending');
    window.__tavrinSplashShownAt = Date.now() - 1000;
    try {
      const { container } = render(MainRoot);
      await vi.advanceTimersByTimeAsync(299);
      expect(splash()).not.toBeNull();
      expect(container.querySelector('main.panes')).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      expect(splash()).toBeNull();
      expect(container.querySelector('main.panes')).not.toBeNull();
      expect(mail.threadsLoading).toBe(true);
    } finally {
      delete window.__tavrinSplashShownAt;
    }
  });

  it('an open recap is started for the folder, and choosing a conversation closes it and drops it', async () => {
    answerMailbox(shell, {
      accounts: [account('a')],
      folders: { a: [folder(10, 'inbox', 'INBOX')] },
      rows: convRows(2),
      settings: { locale: 'en' },
    });
    const { container } = render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    ui.openRecap();
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('ai_recap').map((c) => c.args.folderId)).toEqual([10]);
    expect(container.querySelector('section.recap')).not.toBeNull();
    mail.selectedThreadId = 2;
    await vi.advanceTimersByTimeAsync(0);
    expect(ui.recapOpen).toBe(false);
    expect(container.querySelector('section.recap')).toBeNull();
    expect(shell.callsOf('ai_cancel')).toHaveLength(1);
  });

  it('failures reported before the page listened show once its listeners are in place', async () => {
    answerMailbox(shell, {
      accounts: [account('a')],
      folders: { a: [folder(10, 'inbox', 'INBOX')] },
      settings: { locale: 'en' },
    });
    // As the native side does, the events kept while the page loaded follow its call at once.
    shell.answer('shell:events_ready', () => {
      shell.push({ event: 'ops:failed', payload: { kind: 'send', message: 'may have gone out' } });
      shell.push({
        event: 'sync:status',
        payload: { accountId: 'a', state: 'error', message: 'database error: database or disk is full' },
      });
      return { ok: null };
    });
    render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    expect(shell.callsOf('shell:events_ready')).toHaveLength(1);
    expect(mail.opError).not.toBeNull();
    expect(screen.getByRole('button', { name: mail.opError! })).toBeTruthy();
    const syncError = screen.getByRole('button', { name: 'Sync error — retry' });
    expect(syncError.title).toBe('database error: database or disk is full');
  });

  it('a stored theme in its normal form is not written back', async () => {
    answerMailbox(shell, { accounts: [account('a')], settings: { theme: 'cold-system' } });
    render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    expect(themeWrites()).toEqual([]);
  });

  it('a boot slower than two seconds leaves the splash at the cap', async () => {
    answerMailbox(shell, { accounts: [account('a')] });
    shell.answer('list_accounts', 'pending');
    render(MainRoot);
    await vi.advanceTimersByTimeAsync(1999);
    expect(splash()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(splash()).toBeNull();
  });

  it.each([
    ['the AI step skipped', false],
    ['a key already stored', true],
  ])("the first run with %s ends in the new account's inbox, as its mail arrives", async (_, keyStored) => {
    answerMailbox(shell, { accounts: [], settings: { locale: 'en' } });
    shell.answer('autoconfig_lookup', { ok: null });
    shell.answer('add_account', { ok: account('a') });
    shell.answer('ai_key_status', {
      ok: { provider: 'anthropic', anthropic: keyStored, openrouter: false, custom: false },
    });
    const { container } = render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    const press = async (name: string) => {
      await fireEvent.click(screen.getByRole('button', { name }));
      await vi.advanceTimersByTimeAsync(0);
    };
    await press('Get started');
    const email = screen.getByLabelText('Email address');
    await fireEvent.input(email, { target: { value: 'a@example.org' } });
    await fireEvent.blur(email);
    await vi.advanceTimersByTimeAsync(0);
    await fireEvent.input(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    // The native side stores the account and its first sync reloads the account list before
    // the onboarding has finished.
    shell.answer('list_accounts', { ok: [account('a')] });
    shell.push({ event: 'accounts:updated', payload: {} });
    await press('Connect');
    shell.push({ event: 'accounts:updated', payload: {} });
    await vi.advanceTimersByTimeAsync(2000);
    // The mailbox's keys rest until the onboarding has handed its account over, though the
    // account list already holds it; then they act.
    const newMessageKey = async () => {
      await fireEvent.keyDown(window, { key: 'n', code: 'KeyN', ctrlKey: true });
      await vi.advanceTimersByTimeAsync(0);
    };
    shell.answer('create_draft', { ok: { id: 5 } });
    if (!keyStored) {
      expect(container.querySelector('main.first-run')).not.toBeNull();
      expect(screen.getByText('Step 2 / 2 · Optional')).toBeTruthy();
      await newMessageKey();
      expect(shell.callsOf('create_draft')).toEqual([]);
      await press('Skip for now');
    }
    expect(container.querySelector('main.first-run')).toBeNull();
    await newMessageKey();
    expect(shell.callsOf('create_draft')).toHaveLength(1);
    expect(mail.accounts.map((a) => a.id)).toEqual(['a']);
    expect(mail.activeAccountId).toBe('a');

    // The folders and the inbox's rows come with the sync's events.
    answerMailbox(shell, {
      accounts: [account('a')],
      folders: { a: [folder(10, 'inbox', 'INBOX')] },
      rows: convRows(2),
    });
    shell.push({ event: 'folders:updated', payload: {} });
    shell.push({ event: 'mail:updated', payload: { folderId: 10 } });
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('button', { name: /Inbox/ })).toBeTruthy();
    expect(mail.selectedFolderId).toBe(10);
    expect(mail.threads).toHaveLength(2);
  });

  it('outside the shell nothing is called and the first-run screen follows the splash', async () => {
    // The store lives as long as the page: empty it as a fresh page would have it.
    answerMailbox(shell, { accounts: [] });
    await mail.boot();
    shell.uninstall();
    shell.calls = [];
    const { container } = render(MainRoot);
    await vi.advanceTimersByTimeAsync(720);
    expect(container.querySelector('main.first-run')).not.toBeNull();
    expect(shell.calls).toEqual([]);
  });
});
