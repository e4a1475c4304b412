// The main window's self-update store.
export { updates, UpdateStore, kAutomaticKey, kFirstTickMs, kTickMs, kCheckEveryMs } from './update.svelte';
export type { ReleaseInfo, UpdateStatus } from './update.svelte';
