import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, settle } from '../../test/fake-shell';
import { UiStore, type DarkPreference } from './ui';

// A stand-in for the operating system's dark preference that a test can flip.
class FakePreference implements DarkPreference {
  #listeners: ((ev: { matches: boolean }) => void)[] = [];
  constructor(public matches: boolean) {}
  addEventListener(_type: 'change', listener: (ev: { matches: boolean }) => void): void {
    this.#listeners.push(listener);
  }
  set(dark: boolean): void {
    this.matches = dark;
    this.#listeners.forEach((l) => l({ matches: dark }));
  }
}

const root = () => document.documentElement.dataset.theme;
const storedSettings = (shell: FakeShell) => shell.callsOf('set_setting').map((c) => c.args);

describe('UiStore theme', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => shell.uninstall());

  it.each([
    ['warm-dark', 'warm-dark', 'warm-dark'],
    ['cold-system', 'cold-system', 'cold-light'],
    ['dark', 'cold-dark', 'cold-dark'],
    ['light', 'cold-light', 'cold-light'],
    ['system', 'cold-system', 'cold-light'],
    ['sepia', 'warm-light', 'warm-light'],
    ['Warm-Dark', 'warm-light', 'warm-light'],
    ['', 'warm-light', 'warm-light'],
    [undefined, 'warm-light', 'warm-light'],
  ])('hydrate(%s) normalises to %s and shows %s', (stored, form, shown) => {
    const ui = new UiStore(new FakePreference(false));
    expect(ui.hydrate(stored)).toBe(form);
    expect(root()).toBe(shown);
    // Hydrating never stores: the main window decides whether to write the form back.
    expect(storedSettings(shell)).toEqual([]);
  });

  it('follows the system preference in system mode without storing anything', () => {
    const pref = new FakePreference(false);
    const ui = new UiStore(pref);
    ui.hydrate('warm-system');
    expect(root()).toBe('warm-light');
    pref.set(true);
    expect(root()).toBe('warm-dark');
    expect(ui.theme).toBe('warm-dark');
    expect(storedSettings(shell)).toEqual([]);
  });

  it('ignores the system preference in a fixed mode', () => {
    const pref = new FakePreference(false);
    const ui = new UiStore(pref);
    ui.hydrate('cold-light');
    pref.set(true);
    expect(root()).toBe('cold-light');
  });

  it('setThemeMode stores temperature and mode, and refuses other words', async () => {
    const ui = new UiStore(new FakePreference(true));
    ui.hydrate('cold-light');
    ui.setThemeMode('system');
    expect(root()).toBe('cold-dark');
    ui.setThemeMode('sepia');
    ui.setThemeMode('warm');
    await settle();
    expect(ui.themeMode).toBe('system');
    expect(storedSettings(shell)).toEqual([{ key: 'theme', value: 'cold-system' }]);
  });

  it.each([
    ['warm-system', true, 'warm-light'],
    ['warm-system', false, 'warm-dark'],
    ['cold-dark', false, 'cold-light'],
    ['cold-light', true, 'cold-dark'],
  ])('cycleTheme from %s (system dark: %s) stores %s', async (from, dark, stored) => {
    const ui = new UiStore(new FakePreference(dark));
    ui.hydrate(from);
    ui.cycleTheme();
    await settle();
    expect(storedSettings(shell)).toEqual([{ key: 'theme', value: stored }]);
    expect(root()).toBe(stored);
  });

  it('setTheme applies both halves without storing', async () => {
    const ui = new UiStore(new FakePreference(false));
    ui.setTheme('cold', 'dark');
    await settle();
    expect(root()).toBe('cold-dark');
    expect(storedSettings(shell)).toEqual([]);
  });

  it('a failed store keeps the new mode', async () => {
    shell.answer('set_setting', { err: { code: 'db', message: 'database error: locked' } });
    const ui = new UiStore(new FakePreference(false));
    ui.setThemeMode('dark');
    await settle();
    expect(ui.themeMode).toBe('dark');
    expect(root()).toBe('warm-dark');
  });
});

describe('the palette before the settings are read', () => {
  afterEach(() => {
    delete window.__tavrin;
    delete document.documentElement.dataset.theme;
    vi.resetModules();
  });

  // In the shell the window's own background (the stored theme's colour) shows until the page knows
  // its theme: a default light palette painted first flashed in a dark window.
  it.each([
    ['in the shell', true, undefined],
    ['in a plain browser tab', false, 'warm-light'],
  ])('loading the store %s shows %s', async (_where, shell, shown) => {
    delete document.documentElement.dataset.theme;
    if (shell) new FakeShell().install();
    vi.resetModules();
    await import('./ui-state.svelte');
    expect(root()).toBe(shown);
  });

  it('ensureTheme shows the default palette once, and never replaces one shown', () => {
    delete document.documentElement.dataset.theme;
    const fresh = new UiStore(new FakePreference(false));
    fresh.ensureTheme();
    expect(root()).toBe('warm-light');
    const hydrated = new UiStore(new FakePreference(false));
    hydrated.hydrate('cold-dark');
    hydrated.ensureTheme();
    expect(root()).toBe('cold-dark');
  });
});

describe('UiStore sidebar and overlays', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => shell.uninstall());

  it('toggleSidebar stores on and off; setSidebarCollapsed does not store', async () => {
    const ui = new UiStore(null);
    ui.setSidebarCollapsed(true);
    ui.toggleSidebar();
    ui.toggleSidebar();
    await settle();
    expect(ui.sidebarCollapsed).toBe(true);
    expect(storedSettings(shell)).toEqual([
      { key: 'sidebar_collapsed', value: 'off' },
      { key: 'sidebar_collapsed', value: 'on' },
    ]);
  });

  it('opens and closes the move picker and the folder editor with their targets', () => {
    const ui = new UiStore(null);
    ui.openMove({ rowKeys: [4, 5], messageIds: [40, 41, 50] });
    ui.openFolderEditor({ id: 9, displayName: 'Projects' });
    expect(ui.movePicker).toEqual({ rowKeys: [4, 5], messageIds: [40, 41, 50] });
    expect(ui.folderEditor?.id).toBe(9);
    ui.closeMove();
    ui.closeFolderEditor();
    expect(ui.movePicker).toBeNull();
    expect(ui.folderEditor).toBeNull();
  });
});
