import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { updates, kCheckEveryMs, kFirstTickMs, kTickMs } from './update';
import { FakeShell, settle } from '../../test/fake-shell';

const release = { version: '0.4.0', notes: 'Faster sync' };
const configured = { configured: true, currentVersion: '0.3.2' };

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell().install();
  shell.answer('tavrin_update_status', { ok: configured });
  shell.answer('tavrin_update_check', { ok: release });
  shell.answer('tavrin_update_download', 'pending');
});
afterEach(() => {
  updates.reset();
  vi.useRealTimers();
  shell.uninstall();
});

/** Lets the pending promise chains of the store run under fake timers. */
async function flush() {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
}

describe('UpdateStore schedule', () => {
  beforeEach(() => vi.useFakeTimers());

  it('init asks the status once and the first tick, 15 s later, checks and downloads', async () => {
    updates.init({});
    updates.init({});
    await flush();
    expect(shell.callsOf('tavrin_update_status')).toHaveLength(1);
    expect(updates.currentVersion).toBe('0.3.2');
    expect(updates.automatic).toBe(true);

    await vi.advanceTimersByTimeAsync(kFirstTickMs - 1);
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(1);
    expect(updates.status).toBe('downloading');
    expect(updates.release).toEqual(release);
  });

  it.each([
    ['the setting is "off"', { tavrin_update_automatic: 'off' }],
    ['the settings could not be read', null],
  ])('ticks do nothing when %s, while checkNow still checks without downloading', async (_, settings) => {
    updates.init(settings);
    await vi.advanceTimersByTimeAsync(kFirstTickMs + kTickMs);
    await flush();
    expect(updates.automatic).toBe(false);
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(0);

    await updates.checkNow();
    expect(updates.status).toBe('available');
    expect(shell.callsOf('tavrin_update_download')).toHaveLength(0);
  });

  it('an hourly tick checks again only once six hours passed since the last successful check', async () => {
    shell.answer('tavrin_update_check', { ok: null });
    updates.init({});
    await vi.advanceTimersByTimeAsync(kFirstTickMs);
    await flush();
    expect(updates.status).toBe('current');
    await vi.advanceTimersByTimeAsync(kCheckEveryMs - kTickMs);
    await flush();
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2 * kTickMs);
    await flush();
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(2);
  });

  it('a check that never succeeded is retried at every tick; a failed download at once', async () => {
    shell.answer('tavrin_update_check', { err: { code: 'update_network', message: 'offline' } });
    updates.init({});
    await vi.advanceTimersByTimeAsync(kFirstTickMs);
    await flush();
    expect(updates.status).toBe('check-error');
    expect(shell.callsOf('log_frontend_error')[0].args.message).toMatch(/^tavrin\.update\.check: offline/);
    await vi.advanceTimersByTimeAsync(kTickMs);
    await flush();
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(2);

    shell.answer('tavrin_update_check', { ok: release });
    shell.answer('tavrin_update_download', { err: { code: 'update_signature', message: 'bad signature' } });
    await vi.advanceTimersByTimeAsync(kTickMs);
    await flush();
    expect(updates.status).toBe('download-error');
    await vi.advanceTimersByTimeAsync(kTickMs);
    await flush();
    // The failed download is retried at once: it needs no new check.
    expect(shell.callsOf('tavrin_update_download')).toHaveLength(2);
  });
});

describe('UpdateStore operations', () => {
  it('a computer without an update portal ends the check in idle, not configured', async () => {
    shell.answer('tavrin_update_status', { ok: { configured: false, currentVersion: '0.3.2' } });
    await updates.checkNow();
    expect(updates.status).toBe('idle');
    expect(updates.configured).toBe(false);
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(0);
  });

  it.each([
    { name: 'a known length', started: 200, chunks: [50, 100, 100], seen: [0, 0.25, 0.75, 1] },
    { name: 'no length', started: null, chunks: [50, 100], seen: [-1, -1, -1] },
  ])('download progress with $name', async ({ started, chunks, seen }) => {
    await updates.checkNow();
    void updates.download();
    await settle();
    const channel = shell.channelOf('tavrin_update_download', 'onEvent');
    const got: number[] = [];
    const events = [
      { event: 'Started', data: { contentLength: started } },
      ...chunks.map((chunkLength) => ({ event: 'Progress', data: { chunkLength } })),
    ];
    events.forEach((message, index) => {
      shell.push({ channel, index, message });
      got.push(updates.progress);
    });
    expect(got).toEqual(seen);
    expect(updates.status).toBe('downloading');
  });

  it('a download answered goes to ready; install then runs and a compose window holds it back', async () => {
    shell.answer('tavrin_update_download', { ok: null });
    await updates.checkNow();
    await updates.download();
    expect(updates.status).toBe('ready');
    expect(updates.showNotification).toBe(true);

    await updates.install(true);
    expect(updates.installBlocked).toBe(true);
    expect(shell.callsOf('tavrin_update_install')).toHaveLength(0);

    shell.answer('tavrin_update_install', {
      err: { code: 'update_compose_open', message: 'A compose window is open' },
    });
    await updates.install(false);
    expect(updates.status).toBe('ready');
    expect(updates.installBlocked).toBe(true);

    shell.answer('tavrin_update_install', { err: { code: 'update_release', message: 'gone' } });
    await updates.install(false);
    expect(updates.status).toBe('install-error');
  });

  it('operations out of their states do nothing', async () => {
    await updates.download();
    await updates.install(false);
    expect(shell.calls).toEqual([]);
    await updates.checkNow();
    shell.answer('tavrin_update_status', 'pending');
    void updates.download();
    await updates.checkNow(); // downloading: no new check
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(1);
  });

  it('snooze hides the notice for that version while the status stays available', async () => {
    await updates.checkNow();
    updates.snooze();
    expect(updates.status).toBe('available');
    expect(updates.showNotification).toBe(false);
  });

  it('setAutomatic stores the setting, restores the old value on failure, and ignores a second change meanwhile', async () => {
    updates.init({ tavrin_update_automatic: 'off' });
    shell.answer('set_setting', 'pending');
    void updates.setAutomatic(true);
    void updates.setAutomatic(false);
    expect(shell.callsOf('set_setting').map((c) => c.args)).toEqual([{ key: 'tavrin_update_automatic', value: 'on' }]);
    expect(updates.savingPreference).toBe(true);
    updates.reset();

    updates.init({});
    shell.answer('set_setting', { err: { code: 'db', message: 'locked' } });
    await updates.setAutomatic(false);
    expect(updates.automatic).toBe(true);
    expect(updates.preferenceError).toBe(true);
    expect(updates.savingPreference).toBe(false);
  });

  it('turning automatic on runs a tick at once', async () => {
    updates.init({ tavrin_update_automatic: 'off' });
    await settle();
    await updates.setAutomatic(true);
    await settle();
    expect(shell.callsOf('tavrin_update_check')).toHaveLength(1);
  });
});
