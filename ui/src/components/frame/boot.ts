// The main window's start: the mailbox boot and the settings load run side by side, raced
// against a cap, while the launch splash shows for a minimum time.

import type { Settings } from '../../lib/ipc/types';

export const kMinSplashMs = 720;
export const kBootCapMs = 2000;

export interface BootSteps {
  /** Whether the page runs inside the shell; outside it nothing is loaded. */
  inShell: boolean;
  bootMail: () => Promise<void>;
  /** Called when the mailbox boot fails (the frame reports it and shows the notice). */
  mailFailed: (e: unknown) => void;
  loadSettings: () => Promise<Settings>;
  /** Called with the settings, or with null when they could not be read. */
  applySettings: (settings: Settings | null) => void | Promise<void>;
  /**
   * The boot is done (or its cap has passed), possibly before the splash's minimum time is: the
   * booted window may be built under the splash then, so that it is there once the splash goes.
   */
  booted: () => void;
  /** The splash may go: at least `kMinSplashMs`, at most about `kBootCapMs`. */
  ready: () => void;
  /**
   * When the window first showed the splash (wall-clock milliseconds, the shell's own splash
   * before the page was there); the minimum time counts from then. Absent: from the start of
   * the boot.
   */
  splashShownAt?: number;
}

/** How long the splash must still show, of its minimum time, when the boot starts. */
function splashLeftMs(shownAt: number | undefined, now: number): number {
  if (shownAt === undefined || !Number.isFinite(shownAt)) return kMinSplashMs;
  return Math.min(kMinSplashMs, Math.max(0, kMinSplashMs - (now - shownAt)));
}

/** Starts the boot; the returned function cancels what has not happened yet. */
export function startBoot(steps: BootSteps): () => void {
  let left = false;
  let fired = false;
  let splashDone = false;
  let bootDone = false;
  const timers: ReturnType<typeof setTimeout>[] = [];

  const maybeReady = () => {
    if (left || fired || !splashDone || !bootDone) return;
    fired = true;
    steps.ready();
  };
  const finishBoot = () => {
    if (left || bootDone) return;
    bootDone = true;
    steps.booted();
    maybeReady();
  };

  // When the splash has shown its minimum time already (the page came late), the window is ready
  // as soon as it has booted, in the same task: its first rendering shows the booted window
  // itself, not the splash over it and then, a frame later, the window again.
  const splashLeft = splashLeftMs(steps.splashShownAt, Date.now());
  if (splashLeft === 0) {
    splashDone = true;
  } else {
    timers.push(
      setTimeout(() => {
        splashDone = true;
        maybeReady();
      }, splashLeft),
    );
  }

  if (!steps.inShell) {
    finishBoot();
  } else {
    timers.push(setTimeout(finishBoot, kBootCapMs));
    const mail = steps.bootMail().catch((e) => {
      if (!left) steps.mailFailed(e);
    });
    const settings = steps.loadSettings().then(
      (s) => (left ? undefined : steps.applySettings(s ?? {})),
      () => (left ? undefined : steps.applySettings(null)),
    );
    Promise.allSettled([mail, settings]).then(finishBoot);
  }

  return () => {
    left = true;
    timers.forEach(clearTimeout);
  };
}
