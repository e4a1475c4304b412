// The palette shown is the root element's `data-theme`; the style sheet does the rest.

export type Temperature = 'cold' | 'warm';
export type ThemeMode = 'light' | 'dark' | 'system';
export type Lightness = 'light' | 'dark';

export function applyTheme(theme: `${Temperature}-${Lightness}`, doc: Document = document): void {
  doc.documentElement.dataset.theme = theme;
}
