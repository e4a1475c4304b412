// The shell's own operations (not program commands): application version, start at login,
// opening links in the browser. The window buttons live in a separate chunk, loaded on first use.

import { invoke } from './bridge';

export const shell = {
  appVersion: () => invoke<string>('shell:app_version'),
  autostartIsEnabled: () => invoke<boolean>('shell:autostart_is_enabled'),
  autostartEnable: () => invoke<null>('shell:autostart_enable'),
  autostartDisable: () => invoke<null>('shell:autostart_disable'),
  /** Opens an http, https or mailto address in the desktop's default application. */
  openUrl: (url: string) => invoke<null>('shell:open_url', { url }),
};

/** The calling window's buttons. */
export function currentWindow(): Promise<typeof import('./window').appWindow> {
  return import('./window').then((m) => m.appWindow);
}
