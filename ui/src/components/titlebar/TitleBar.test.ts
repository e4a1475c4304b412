import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { settle, type FakeShell } from '../../test/fake-shell';
import { account, bootedStores, folder, useFakeShell, type Mailbox } from '../frame/fixtures';
import TitleBar from './TitleBar.svelte';

const box = (n: number, settings: Record<string, string> = {}): Mailbox => ({
  accounts: Array.from({ length: n }, (_, i) => account(`a${i + 1}`)),
  folders: {
    '*': [folder(-1, 'inbox', 'INBOX')],
    ...Object.fromEntries(Array.from({ length: n }, (_, i) => [`a${i + 1}`, [folder(10 + i, 'inbox', 'INBOX')]])),
  },
  settings,
});

async function renderBar(shell: FakeShell, mailbox: Mailbox) {
  const stores = await bootedStores(shell, mailbox);
  const onworkspace = vi.fn();
  const onaskmailbox = vi.fn();
  render(TitleBar, { onworkspace, onaskmailbox });
  return { ...stores, onworkspace, onaskmailbox };
}

const buttonNames = () =>
  within(screen.getByRole('banner'))
    .getAllByRole('button')
    .map((b) => b.getAttribute('aria-label') ?? b.textContent!.replace(/\s+/g, ' ').trim());

const menuRows = () => within(screen.getByRole('listbox')).getAllByRole('option');

describe('TitleBar', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  beforeEach(() => {
    shell = current();
  });

  it('with no account shows only the brand, settings, appearance, language and window buttons', async () => {
    await renderBar(shell, box(0));
    expect(buttonNames()).toEqual(['Tavrin settings', 'العربية', 'Minimize', 'Maximize', 'Close']);
    expect(screen.getByRole('combobox', { name: 'Tavrin appearance' })).toBeTruthy();
  });

  it('with one account shows its address and the actions; sync and the callbacks reach their targets', async () => {
    const { onworkspace, onaskmailbox, palette } = await renderBar(shell, box(1));
    expect(screen.getByTitle('a1@example.org').textContent).toBe('a1@example.org');
    expect(screen.queryByRole('button', { name: 'Switch account' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Sync now' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Ask your mailbox' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Tavrin settings' }));
    await fireEvent.click(screen.getByRole('button', { name: /^Commands/ }));
    expect(shell.callsOf('sync_now').map((c) => c.args)).toEqual([{ accountId: 'a1' }]);
    expect(onaskmailbox).toHaveBeenCalledTimes(1);
    expect(onworkspace).toHaveBeenCalledTimes(1);
    expect(palette.open).toBe(true);
  });

  it('the switcher lists all inboxes and accounts with unread counts and Ctrl hints for eight', async () => {
    shell.answer('inbox_unread_counts', { ok: { a1: 3, a2: 0, a9: 5 } });
    await renderBar(shell, box(9));
    const scope = screen.getByRole('button', { name: 'Switch account' });
    expect(scope.textContent!.trim()).toBe('All inboxes');
    expect(scope.title).toBe(Array.from({ length: 9 }, (_, i) => `a${i + 1}@example.org`).join(', '));
    await fireEvent.click(scope);
    await settle();
    expect(shell.callsOf('inbox_unread_counts')).toHaveLength(1);
    const rows = menuRows();
    const text = (el: HTMLElement) => el.textContent!.replace(/\s+/g, ' ').trim();
    // All inboxes is selected (its check mark), the accounts carry their own counts.
    expect(text(rows[0])).toBe('All inboxes Ctrl 1');
    expect(rows[0].getAttribute('aria-selected')).toBe('true');
    expect(text(rows[1])).toBe('a a1@example.org 3 Ctrl 2');
    expect(text(rows[2])).toBe('a a2@example.org Ctrl 3');
    expect(text(rows[8])).toBe('a a8@example.org Ctrl 9');
    expect(text(rows[9])).toBe('a a9@example.org 5');
    expect(rows.slice(1).map((r) => r.getAttribute('aria-selected'))).toEqual(Array(9).fill('false'));
  });

  it('choosing an account switches to it and closes the list; the sum shows on all inboxes', async () => {
    shell.answer('inbox_unread_counts', { ok: { a1: 3, a2: 4 } });
    const { mail } = await renderBar(shell, box(2));
    await fireEvent.click(screen.getByRole('button', { name: 'Switch account' }));
    await settle();
    await fireEvent.click(menuRows()[2]);
    await settle();
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(mail.activeAccountId).toBe('a2');
    expect(shell.callsOf('set_setting').map((c) => c.args)).toContainEqual({ key: 'active_account', value: 'a2' });
    await fireEvent.click(screen.getByRole('button', { name: 'Switch account' }));
    await settle();
    const rows = menuRows();
    expect(rows[0].textContent!.replace(/\s+/g, ' ').trim()).toBe('All inboxes 7 Ctrl 1');
    expect(rows[2].getAttribute('aria-selected')).toBe('true');
  });

  it('a failed count keeps the previous counts; Escape and a press outside close the list', async () => {
    shell.answer('inbox_unread_counts', { ok: { a1: 3 } });
    await renderBar(shell, box(2));
    const scope = screen.getByRole('button', { name: 'Switch account' });
    await fireEvent.click(scope);
    await settle();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    shell.answer('inbox_unread_counts', { err: { code: 'db', message: 'database error: locked' } });
    await fireEvent.click(scope);
    await settle();
    expect(menuRows()[1].textContent).toContain('3');
    await fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it.each([
    ['ar', 'English', 'en', 'ltr'],
    ['en', 'العربية', 'ar', 'rtl'],
    ['fr', 'العربية', 'ar', 'rtl'],
  ])('in %s the language button shows %s and switches to %s', async (from, label, to, dir) => {
    await renderBar(shell, box(1, { locale: from }));
    const button = screen.getByRole('button', { name: label });
    expect(button.getAttribute('lang')).toBe(to);
    await fireEvent.click(button);
    await settle();
    expect(document.documentElement.dir).toBe(dir);
    expect(shell.callsOf('set_setting').map((c) => c.args)).toEqual([{ key: 'locale', value: to }]);
  });

  it('the appearance list shows and sets the theme mode', async () => {
    const { ui } = await renderBar(shell, box(1));
    ui.setTheme('cold', 'dark');
    await settle();
    const select = screen.getByRole('combobox', { name: 'Tavrin appearance' }) as HTMLSelectElement;
    expect(select.value).toBe('dark');
    await fireEvent.change(select, { target: { value: 'system' } });
    expect(ui.themeMode).toBe('system');
    expect(shell.callsOf('set_setting').map((c) => c.args)).toEqual([{ key: 'theme', value: 'cold-system' }]);
  });

  it('window buttons reach the shell and maximize shows the restore glyph while maximized', async () => {
    shell.answer('shell:window_is_maximized', { ok: true });
    await renderBar(shell, box(1));
    await fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Maximize' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    // The buttons' commands go in the order clicked; the maximized state is asked after the toggle,
    // whenever that answers (before or after the close went out).
    const sent = () => shell.calls.map((c) => c.cmd).filter((c) => c.startsWith('shell:window'));
    await vi.waitFor(() => expect(sent()).toHaveLength(4));
    expect(sent().filter((c) => c !== 'shell:window_is_maximized')).toEqual([
      'shell:window_minimize',
      'shell:window_toggle_maximize',
      'shell:window_close',
    ]);
    expect(sent().indexOf('shell:window_is_maximized')).toBeGreaterThan(sent().indexOf('shell:window_toggle_maximize'));
    await settle();
    expect(screen.getByRole('button', { name: 'Maximize' }).querySelector('path')!.getAttribute('d')).toBe(
      'M5.5 3.5h7v7M3.5 5.5h7v7h-7z',
    );
  });
});
