// The interface store of every window (theme, sidebar, overlays) and the palette's open flag.
export { ui, palette, UiStore, PaletteState, normaliseTheme } from './ui-state.svelte';
export type {
  DarkPreference,
  EditedFolder,
  Lightness,
  MoveTarget,
  ReadingAiHook,
  Temperature,
  ThemeMode,
} from './ui-state.svelte';
