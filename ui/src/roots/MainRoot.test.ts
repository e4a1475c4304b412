import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import MainRoot from './MainRoot.svelte';
import { FakeShell, settle } from '../test/fake-shell';

describe('main view', () => {
  let shell: FakeShell;
  afterEach(() => {
    cleanup();
    shell.uninstall();
  });

  it('asks for the settings and shows the frame once they arrive', async () => {
    shell = new FakeShell().install();
    shell.answer('get_settings', { ok: { locale: 'en' } });
    const { container } = render(MainRoot);
    await settle();
    expect(shell.callsOf('get_settings')).toHaveLength(1);
    expect(container.querySelector('main')!.dataset.settings).toBe('loaded');
    expect(screen.getByRole('heading').textContent).toBe('Tavrin');
  });

  it('shows the error message when the settings cannot be read', async () => {
    shell = new FakeShell().install();
    shell.answer('get_settings', { err: { code: 'db', message: 'database error: disk I/O error' } });
    const { container } = render(MainRoot);
    await settle();
    expect(container.querySelector('main')!.dataset.settings).toBe('failed');
    expect(screen.getByRole('alert').textContent).toBe('database error: disk I/O error');
  });

  it('window buttons reach the shell', async () => {
    shell = new FakeShell().install();
    render(MainRoot);
    screen.getByRole('button', { name: 'minimize' }).click();
    screen.getByRole('button', { name: 'maximize' }).click();
    screen.getByRole('button', { name: 'close' }).click();
    // The window functions come from a chunk of their own, loaded on the first click.
    await vi.waitFor(() =>
      expect(shell.calls.map((c) => c.cmd).filter((c) => c.startsWith('shell:')).sort()).toEqual([
        'shell:window_close',
        'shell:window_minimize',
        'shell:window_toggle_maximize',
      ]),
    );
  });
});
