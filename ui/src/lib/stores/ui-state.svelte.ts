// Interface state that is not mail: theme, sidebar, overlays and the reading pane's hooks.
// Each window has its own copy; only the theme and the sidebar flag are stored as settings.

import { api } from '../ipc/api';
import { inShell } from '../ipc/bridge';
import { applyTheme, type Lightness, type Temperature, type ThemeMode } from '../theme/theme';
import { messageRef, type MessageRef } from './message-ref';

export type { Lightness, Temperature, ThemeMode };

/** The rows handed to the move picker: their list keys and the message ids to move. */
export interface MoveTarget {
  rowKeys: number[];
  /**
   * The messages to move, or the answer that will give them: the picker shows as it is asked
   * for, so that keys typed at once land in its field, before it knows which messages it moves.
   * It closes when there are none.
   */
  messageIds: number[] | Promise<number[]>;
}

/** The folder the folder editor renames or deletes (a folder record of the mail store). */
export interface EditedFolder {
  id: number;
  [field: string]: unknown;
}

/** What the reading pane lends other screens while it shows a message. */
export interface ReadingAiHook {
  /** Toggles the AI ask about the open message (Q). */
  ask: () => void;
  /** Toggles the translation of the open message (T). */
  translate?: () => void;
  [hook: string]: unknown;
}

/** The part of a `MediaQueryList` the store listens to. */
export interface DarkPreference {
  matches: boolean;
  addEventListener(type: 'change', listener: (ev: { matches: boolean }) => void): void;
}

const kStoredThemes = new Set(['cold-light', 'cold-dark', 'cold-system', 'warm-light', 'warm-dark', 'warm-system']);
const kModes = new Set<string>(['light', 'dark', 'system']);

/** The stored form of a theme setting: one of the six forms; old single words become cold. */
export function normaliseTheme(stored: string | null | undefined): `${Temperature}-${ThemeMode}` {
  if (stored && kStoredThemes.has(stored)) return stored as `${Temperature}-${ThemeMode}`;
  if (stored && kModes.has(stored)) return `cold-${stored as ThemeMode}`;
  return 'warm-light';
}

function systemPreference(): DarkPreference | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  return window.matchMedia('(prefers-color-scheme: dark)');
}

export class UiStore {
  temperature = $state<Temperature>('warm');
  themeMode = $state<ThemeMode>('light');
  systemDark = $state(false);
  settingsOpen = $state(false);
  recapOpen = $state(false);
  shortcutsOpen = $state(false);
  sidebarCollapsed = $state(false);
  movePicker = $state<MoveTarget | null>(null);
  folderEditor = $state<EditedFolder | null>(null);
  /** Not reactive: screens call it, they never render from it. */
  readingAi: ReadingAiHook | null = null;
  /** The message the reading pane shows, as what it is (its ask session goes by it). */
  openMessage = $state.raw<MessageRef | null>(null);

  constructor(preference: DarkPreference | null = systemPreference()) {
    if (preference) {
      this.systemDark = preference.matches;
      preference.addEventListener('change', (ev) => {
        this.systemDark = ev.matches;
        if (this.themeMode === 'system') this.apply();
      });
    }
  }

  get lightness(): Lightness {
    if (this.themeMode === 'system') return this.systemDark ? 'dark' : 'light';
    return this.themeMode;
  }

  get effective(): Lightness {
    return this.lightness;
  }

  /** The palette on the document root, e.g. "warm-dark". */
  get theme(): `${Temperature}-${Lightness}` {
    return `${this.temperature}-${this.lightness}`;
  }

  /** What the setting `theme` holds for the current choice. */
  get storedTheme(): `${Temperature}-${ThemeMode}` {
    return `${this.temperature}-${this.themeMode}`;
  }

  apply(): void {
    applyTheme(this.theme);
  }

  /** Shows the current (so far the default) palette unless a palette shows already. */
  ensureTheme(): void {
    if (document.documentElement.dataset.theme === undefined) this.apply();
  }

  /** Takes the stored theme and returns its normalised form (the caller may write it back). */
  hydrate(stored: string | null | undefined): `${Temperature}-${ThemeMode}` {
    const form = normaliseTheme(stored);
    const [temperature, mode] = form.split('-') as [Temperature, ThemeMode];
    this.setTheme(temperature, mode);
    return form;
  }

  /** Sets both halves without storing them (the settings dialog stores the setting itself). */
  setTheme(temperature: Temperature, mode: ThemeMode): void {
    this.temperature = temperature;
    this.themeMode = mode;
    this.apply();
  }

  setThemeMode(mode: string): void {
    if (!kModes.has(mode)) return;
    this.themeMode = mode as ThemeMode;
    this.apply();
    api.setSetting('theme', this.storedTheme).catch(() => {});
  }

  /** Light to dark and dark to light; a system mode becomes the fixed opposite of what shows. */
  cycleTheme(): void {
    this.setThemeMode(this.lightness === 'light' ? 'dark' : 'light');
  }

  openSettings(): void {
    this.settingsOpen = true;
  }
  closeSettings(): void {
    this.settingsOpen = false;
  }
  openRecap(): void {
    this.recapOpen = true;
  }
  closeRecap(): void {
    this.recapOpen = false;
  }
  openShortcuts(): void {
    this.shortcutsOpen = true;
  }
  closeShortcuts(): void {
    this.shortcutsOpen = false;
  }

  setSidebarCollapsed(collapsed: boolean): void {
    this.sidebarCollapsed = collapsed;
  }

  toggleSidebar(): void {
    this.sidebarCollapsed = !this.sidebarCollapsed;
    api.setSetting('sidebar_collapsed', this.sidebarCollapsed ? 'on' : 'off').catch(() => {});
  }

  openMove(target: MoveTarget): void {
    this.movePicker = target;
  }
  closeMove(): void {
    this.movePicker = null;
  }
  openFolderEditor(folder: EditedFolder): void {
    this.folderEditor = folder;
  }
  closeFolderEditor(): void {
    this.folderEditor = null;
  }

  setReadingAi(hook: ReadingAiHook | null): void {
    this.readingAi = hook;
  }
  setOpenMessage(message: MessageRef | null): void {
    this.openMessage = message && messageRef(message);
  }
}

/** Whether the command palette is open. */
export class PaletteState {
  open = $state(false);
  show(): void {
    this.open = true;
  }
  hide(): void {
    this.open = false;
  }
  toggle(): void {
    this.open = !this.open;
  }
}

export const ui = new UiStore();
export const palette = new PaletteState();

// Outside the shell no settings come: the default palette shows at once. In the shell the window
// shows its own background, the stored theme's colour, until the page has read its settings (the
// roots then show the default palette when they could not).
if (!inShell()) ui.apply();
