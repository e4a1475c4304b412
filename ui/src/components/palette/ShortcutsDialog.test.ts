import { beforeEach, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { type FakeShell } from '../../test/fake-shell';
import { account, bootedStores, useFakeShell } from '../frame/fixtures';
import ShortcutsDialog from './ShortcutsDialog.svelte';

describe('ShortcutsDialog', () => {
  const current = useFakeShell();
  let shell: FakeShell;
  beforeEach(() => {
    shell = current();
  });

  const row = (label: string) => screen.getByText(label).parentElement!.textContent!.replace(/\s+/g, ' ').trim();

  it('lists the keys in four groups; account switching only with several accounts', async () => {
    await bootedStores(shell, { accounts: [account('a')] });
    render(ShortcutsDialog);
    expect([...document.querySelectorAll('h3')].map((h) => h.textContent)).toEqual([
      'Navigation',
      'Actions',
      'Vund AI',
      'Global',
    ]);
    expect(row('Search')).toBe('Search Ctrl K·/');
    expect(row('Select / deselect')).toBe('Select / deselect X');
    expect(screen.queryByText('Switch account')).toBeNull();
  });

  it('shows Ctrl 1…9 with several accounts and closes on Escape', async () => {
    const { ui } = await bootedStores(shell, { accounts: [account('a'), account('b')] });
    ui.openShortcuts();
    render(ShortcutsDialog);
    expect(row('Switch account')).toBe('Switch account Ctrl 1…9');
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(ui.shortcutsOpen).toBe(false);
  });
});
