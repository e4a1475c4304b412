import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import TriagePanel from './TriagePanel.svelte';
import ArchivePanel from './ArchivePanel.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { account, bootMail } from '../../test/mail-fixtures';
import { button, queryButton } from '../../test/queries';
import { mail } from '../../lib/stores/mail';
import { setLocale } from '../../lib/i18n';
import { kArchivePollMs, triageErrorText, triageResumeText, type ArchiveStatus, type TriageStatus } from './types';

let shell: FakeShell;
beforeAll(() => setLocale('en'));
beforeEach(() => {
  shell = new FakeShell().install();
});
afterEach(() => {
  cleanup();
  mail.stop();
  vi.useRealTimers();
  shell.uninstall();
});

describe('TriagePanel', () => {
  const off: TriageStatus = {
    enabled: false,
    followupHours: 48,
    pending: 1200,
    analyzed: 3,
    deferred: 0,
    lastError: null,
    retryAt: null,
  };
  const on: TriageStatus = { ...off, enabled: true, followupHours: 24, lastError: 'ai_overloaded' };

  async function show(status: TriageStatus | 'pending', accounts = [account('a'), account('b')]) {
    if (accounts.length) await bootMail(shell, [], { accounts });
    else {
      shell.answer('get_settings', { ok: {} });
      shell.answer('list_accounts', { ok: [] });
      await mail.boot();
    }
    shell.answer('tavrin_triage_status', status === 'pending' ? 'pending' : { ok: status });
    const rendered = render(TriagePanel);
    await settle();
    return rendered;
  }

  const hoursField = () => screen.getByLabelText('Reply window without a stated deadline (hours)') as HTMLInputElement;
  const setHours = (v: string) => fireEvent.input(hoursField(), { target: { value: v } });
  const consent = () => screen.getByLabelText(/^I allow message text/) as HTMLInputElement;

  it('shows the counts of the active mailbox with the saved hours', async () => {
    await show(off);
    expect(shell.callsOf('tavrin_triage_status')[0].args).toEqual({ accountId: 'a' });
    expect(screen.getByText('1,200')).toBeTruthy();
    expect(hoursField().value).toBe('48');
  });

  it('without accounts asks for a mailbox first', async () => {
    await show(off, []);
    expect(screen.getByText('Connect a mailbox to enable auto-triage.')).toBeTruthy();
    expect(shell.callsOf('tavrin_triage_status')).toHaveLength(0);
  });

  it.each([
    ['721', false],
    ['2.5', false],
    ['-1', false],
    ['', false],
    ['0', true],
    ['720', true],
  ])('hours %s with consent allow enabling: %s', async (typed, allowed) => {
    await show(off);
    await setHours(typed);
    await fireEvent.click(consent());
    expect(button('Enable auto-triage').disabled).toBe(!allowed);
  });

  it('enabling needs the consent box and sends the mailbox, the flag and the hours', async () => {
    await show(off);
    await setHours('12');
    expect(button('Enable auto-triage').disabled).toBe(true);
    await fireEvent.click(consent());
    shell.answer('tavrin_triage_configure', { ok: { ...on, followupHours: 12 } });
    await fireEvent.click(button('Enable auto-triage'));
    await settle();
    expect(shell.callsOf('tavrin_triage_configure')[0].args).toEqual({
      accountId: 'a',
      enabled: true,
      followupHours: 12,
    });
    expect(screen.getByRole('status').textContent).toBe('Triage settings saved.');
    expect(screen.getByText('The AI provider is busy right now.')).toBeTruthy();
    // Saving the window is offered only for a changed value.
    expect(button('Save follow-up window').disabled).toBe(true);
  });

  it('turning off puts the saved hours back; a failure shows its message and keeps the status', async () => {
    await show(on);
    await setHours('100');
    shell.answer('tavrin_triage_configure', { err: { code: 'db', message: 'database is locked' } });
    await fireEvent.click(button('Turn off auto-triage'));
    await settle();
    expect(shell.callsOf('tavrin_triage_configure')[0].args).toEqual({
      accountId: 'a',
      enabled: false,
      followupHours: 24,
    });
    expect(screen.getByRole('alert').textContent).toBe('database is locked');
    expect(queryButton('Turn off auto-triage')).not.toBeNull();
  });

  it('a triage event reloads the counts without touching the hours being edited', async () => {
    await show(off);
    await setHours('30');
    shell.answer('tavrin_triage_status', { ok: { ...off, analyzed: 9 } });
    shell.push({ event: 'tavrin:triage' });
    await settle();
    expect(screen.getByText('9')).toBeTruthy();
    expect(hoursField().value).toBe('30');
  });

  it('says in words why triage is paused and when it resumes, never the bare code', async () => {
    const retryAt = Math.floor(Date.now() / 1000) + 600;
    const { container } = await show({ ...on, lastError: 'ai_key', retryAt });
    const shown = container.querySelector('p.error')!.textContent!.replace(/\s+/g, ' ').trim();
    expect(shown).toBe(
      'The AI provider did not accept the key, or no key is set. Check the AI connection in Tavrin settings. ' +
        triageResumeText(retryAt),
    );
    expect(shown).not.toContain('ai_key');
  });

  it('switching the mailbox drops the answer of the earlier one', async () => {
    let answerA!: () => void;
    const invoke = window.__tavrin!.invoke;
    window.__tavrin!.invoke = (cmd, args) => {
      if (cmd === 'tavrin_triage_status' && (args as { accountId: string }).accountId === 'a') {
        return new Promise((resolve) => (answerA = () => resolve({ ...off, analyzed: 111 })));
      }
      return invoke(cmd, args);
    };
    await show({ ...off, analyzed: 222 });
    await fireEvent.change(screen.getByLabelText('Mailbox'), { target: { value: 'b' } });
    await settle();
    answerA();
    await settle();
    expect(screen.getByText('222')).toBeTruthy();
    expect(screen.queryByText('111')).toBeNull();
  });
});

describe('triage error texts', () => {
  it.each([
    ['ai_key', 'The AI provider did not accept the key, or no key is set. Check the AI connection in Tavrin settings.'],
    ['ai_overloaded', 'The AI provider is busy right now.'],
    ['network', 'The AI provider could not be reached.'],
    ['chatgpt_network', 'The AI provider could not be reached.'],
    ['chatgpt_limit', 'The AI provider’s usage limit was reached.'],
    ['chatgpt_auth', 'The ChatGPT connection needs to be renewed.'],
    ['chatgpt_plan', 'The ChatGPT plan offers no model for this.'],
    ['secrets_unavailable', 'The key could not be read from the password keyring.'],
    ['tavrin', 'The last analysis failed (tavrin).'],
  ])('%s', (code, text) => {
    expect(triageErrorText(code)).toBe(text);
  });

  it('the resume time has the date only when it is not today', () => {
    const now = new Date(2026, 2, 1, 9, 0);
    const at = (d: Date) => d.getTime() / 1000;
    expect(triageResumeText(at(new Date(2026, 2, 1, 14, 32)), now)).toMatch(/^Triage resumes at 2:32\sPM\.$/u);
    expect(triageResumeText(at(new Date(2026, 2, 2, 9, 5)), now)).toMatch(
      /^Triage resumes at Mar 2, 2026, 9:05\sAM\.$/u,
    );
  });
});

describe('ArchivePanel', () => {
  const provisioned: ArchiveStatus = {
    folderUrl: 'https://drive.example/folder',
    provisioned: true,
    mailbox: 'team@example.org',
    queued: 4,
    staged: 1500,
    failed: 0,
    running: false,
    lastStaged: '2025-03-01T09:30:00+00:00',
    lastError: null,
  };

  async function show(status: ArchiveStatus) {
    shell.answer('tavrin_archive_status', { ok: status });
    render(ArchivePanel);
    await settle();
  }

  it.each([
    {
      name: 'a failed count of 0 and a bad date hide their lines',
      fields: { lastStaged: 'soon' },
      failures: false,
      staged: false,
    },
    { name: 'failures and a readable date show', fields: { failed: 2 }, failures: true, staged: true },
  ])('$name', async ({ fields, failures, staged }) => {
    await show({ ...provisioned, ...fields });
    expect(screen.getByText('1,500')).toBeTruthy();
    expect(screen.queryByText('Archive failures') !== null).toBe(failures);
    expect(screen.queryByText('Last staged') !== null).toBe(staged);
  });

  it('a running archive reads Archiving… and cannot be started', async () => {
    await show({ ...provisioned, running: true });
    expect(button('Archiving…').disabled).toBe(true);
  });

  it('Archive now sends the run and shows the request; the folder opens in the browser', async () => {
    await show(provisioned);
    shell.answer('tavrin_archive_run', { ok: { ...provisioned, queued: 0 } });
    await fireEvent.click(button('Archive now'));
    await settle();
    expect(shell.callsOf('tavrin_archive_run')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toBe('Archive run requested.');
    await fireEvent.click(button('Open Drive folder'));
    expect(shell.callsOf('shell:open_url')[0].args).toEqual({ url: 'https://drive.example/folder' });
  });

  it('an unenrolled device checks its enrolment', async () => {
    await show({ ...provisioned, provisioned: false, mailbox: null });
    shell.answer('tavrin_archive_enroll', { ok: provisioned });
    await fireEvent.click(button('Check administrator enrollment'));
    await settle();
    expect(screen.getByRole('status').textContent).toBe('Device enrolled for archiving.');
    expect(queryButton('Archive now')).not.toBeNull();
  });

  it('a status that cannot be read offers a retry', async () => {
    shell.answer('tavrin_archive_status', {
      err: { code: 'archive_policy', message: 'The archive policy is invalid' },
    });
    render(ArchivePanel);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('The archive policy is invalid');
    shell.answer('tavrin_archive_status', { ok: provisioned });
    await fireEvent.click(button('Retry status check'));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(queryButton('Archive now')).not.toBeNull();
  });

  it('polls every 12 s while shown, skips a poll during an action and stops when gone', async () => {
    vi.useFakeTimers();
    shell.answer('tavrin_archive_status', { ok: provisioned });
    const { unmount } = render(ArchivePanel);
    await vi.advanceTimersByTimeAsync(0);
    shell.answer('tavrin_archive_run', 'pending');
    await fireEvent.click(button('Archive now'));
    await vi.advanceTimersByTimeAsync(kArchivePollMs);
    expect(shell.callsOf('tavrin_archive_status')).toHaveLength(1);
    unmount();
    await vi.advanceTimersByTimeAsync(3 * kArchivePollMs);
    expect(shell.callsOf('tavrin_archive_status')).toHaveLength(1);
  });
});
