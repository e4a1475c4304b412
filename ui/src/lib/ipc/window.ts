// Buttons of the window this page runs in. The native side acts on the window that called.

import { invoke } from './bridge';

export const appWindow = {
  minimize: () => invoke<null>('shell:window_minimize'),
  toggleMaximize: () => invoke<null>('shell:window_toggle_maximize'),
  isMaximized: () => invoke<boolean>('shell:window_is_maximized'),
  /** Whether the window has the keyboard. */
  isActive: () => invoke<boolean>('shell:window_is_active'),
  /** Moves the window with the pointer, as a press on a title bar would. */
  startDrag: () => invoke<null>('shell:window_start_drag'),
  /** Closes the window as its title-bar button would (the main window only hides). */
  close: () => invoke<null>('shell:window_close'),
};
