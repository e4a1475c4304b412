// The self-update as the front end drives it: when to ask for the status, check, download and
// install, and what the user sees meanwhile. The work itself is done by the native commands.

import { api } from '../ipc/api';
import { errorCode, reportError } from '../ipc/errors';
import type { DownloadEvent, Settings } from '../ipc/types';

export type UpdateStatus =
  | 'idle'
  | 'checking'
  | 'current'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'installing'
  | 'check-error'
  | 'download-error'
  | 'install-error';

export interface ReleaseInfo {
  version: string;
  notes: string | null;
}

interface NativeStatus {
  configured: boolean;
  currentVersion: string;
}

export const kFirstTickMs = 15_000;
export const kTickMs = 3_600_000;
export const kCheckEveryMs = 6 * kTickMs;
export const kAutomaticKey = 'tavrin_update_automatic';

const kCheckFrom: ReadonlySet<UpdateStatus> = new Set([
  'idle',
  'current',
  'check-error',
  'download-error',
  'install-error',
]);

export class UpdateStore {
  status = $state<UpdateStatus>('idle');
  configured = $state<boolean | null>(null);
  currentVersion = $state('');
  release = $state<ReleaseInfo | null>(null);
  automatic = $state(true);
  savingPreference = $state(false);
  preferenceError = $state(false);
  installBlocked = $state(false);
  progress = $state(-1);
  #snoozed = $state('');

  #started = false;
  #lastCheck = 0;
  #timers: ReturnType<typeof setTimeout>[] = [];

  get showNotification(): boolean {
    return (
      this.release !== null &&
      this.release.version !== this.#snoozed &&
      (this.status === 'available' || this.status === 'ready')
    );
  }

  /** Starts the schedule; only the first call acts. Without settings, automatic downloads are off. */
  init(settings: Settings | null): void {
    if (this.#started) return;
    this.#started = true;
    this.automatic = settings !== null && settings[kAutomaticKey] !== 'off';
    this.#askStatus().catch((e: unknown) => reportError('tavrin.update.status', e));
    this.#timers.push(setTimeout(() => void this.tick(), kFirstTickMs));
    this.#timers.push(setInterval(() => void this.tick(), kTickMs));
  }

  /** One step of the schedule: downloads a found release, or checks when one is due. */
  async tick(): Promise<void> {
    if (!this.automatic) return;
    if (this.status === 'available') return this.download();
    if (this.status === 'download-error' || Date.now() - this.#lastCheck >= kCheckEveryMs || this.#lastCheck === 0) {
      return this.#check(true);
    }
  }

  checkNow(): Promise<void> {
    return this.#check(false);
  }

  async download(): Promise<void> {
    if (this.status !== 'available' && this.status !== 'download-error') return;
    this.status = 'downloading';
    this.progress = -1;
    let total = 0;
    let received = 0;
    try {
      await api.downloadUpdate((ev: DownloadEvent) => {
        if (ev.event === 'Started') {
          total = ev.data?.contentLength ?? 0;
          if (total > 0) this.progress = 0;
        } else if (ev.event === 'Progress') {
          received += ev.data.chunkLength;
          this.progress = total > 0 ? Math.min(1, received / total) : -1;
        }
      });
      this.status = 'ready';
    } catch (e) {
      this.status = 'download-error';
      reportError('tavrin.update.download', e);
    }
  }

  /** Installs the downloaded release; `blocked` says a draft is open in the main window. */
  async install(blocked: boolean): Promise<void> {
    if (this.status !== 'ready' && this.status !== 'install-error') return;
    this.installBlocked = blocked;
    if (blocked) return;
    this.status = 'installing';
    try {
      await api.installUpdate();
    } catch (e) {
      if (errorCode(e) === 'update_compose_open') {
        this.installBlocked = true;
        this.status = 'ready';
      } else {
        this.status = 'install-error';
        reportError('tavrin.update.install', e);
      }
    }
  }

  async setAutomatic(on: boolean): Promise<void> {
    if (this.savingPreference) return;
    const old = this.automatic;
    this.automatic = on;
    this.savingPreference = true;
    this.preferenceError = false;
    try {
      await api.setSetting(kAutomaticKey, on ? 'on' : 'off');
      if (on) void this.tick();
    } catch (e) {
      this.automatic = old;
      this.preferenceError = true;
      reportError('tavrin.update.preference', e);
    } finally {
      this.savingPreference = false;
    }
  }

  /** Hides the notice for the current release's version until another version is found. */
  snooze(): void {
    this.#snoozed = this.release?.version ?? '';
  }

  /** Stops the schedule and forgets everything (tests, and a page that goes away). */
  reset(): void {
    for (const t of this.#timers) clearTimeout(t);
    this.#timers = [];
    this.#started = false;
    this.#lastCheck = 0;
    this.status = 'idle';
    this.configured = null;
    this.currentVersion = '';
    this.release = null;
    this.automatic = true;
    this.savingPreference = false;
    this.preferenceError = false;
    this.installBlocked = false;
    this.progress = -1;
    this.#snoozed = '';
  }

  async #askStatus(): Promise<boolean> {
    const s = (await api.updateStatus()) as NativeStatus;
    this.configured = s.configured;
    this.currentVersion = s.currentVersion;
    return s.configured;
  }

  async #check(automatic: boolean): Promise<void> {
    if (!kCheckFrom.has(this.status)) return;
    this.status = 'checking';
    this.release = null;
    this.installBlocked = false;
    try {
      if (!(await this.#askStatus())) {
        this.status = 'idle';
        return;
      }
      const found = (await api.checkUpdate()) as ReleaseInfo | null;
      this.#lastCheck = Date.now();
      this.release = found ?? null;
      this.status = found ? 'available' : 'current';
    } catch (e) {
      this.status = 'check-error';
      reportError('tavrin.update.check', e);
      return;
    }
    if (this.release && automatic && this.automatic) await this.download();
  }
}

export const updates = new UpdateStore();
