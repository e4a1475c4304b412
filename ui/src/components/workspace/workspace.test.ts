import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import WorkspaceDialog from './WorkspaceDialog.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { account, bootMail } from '../../test/mail-fixtures';
import { button, queryButton } from '../../test/queries';
import { mail } from '../../lib/stores/mail';
import { updates } from '../../lib/stores/update';
import { setLocale } from '../../lib/i18n';
import type { WorkspaceTab } from './workspace';

const password = (id: string) => ({ ...account(id), authKind: 'password' });
const oauth = (id: string) => ({ ...account(id), authKind: 'oauth' });

let shell: FakeShell;
beforeAll(() => setLocale('en'));
beforeEach(() => {
  shell = new FakeShell().install();
  shell.answer('shell:app_version', { ok: '0.3.2' });
  shell.answer('tavrin_provider_status', { ok: { provider: 'chatgpt', claudeConfigured: false } });
  shell.answer('chatgpt_status', { ok: null });
  shell.answer('tavrin_archive_status', 'pending');
});
afterEach(() => {
  cleanup();
  mail.stop();
  updates.reset();
  vi.restoreAllMocks();
  shell.uninstall();
});

async function open(
  tab: WorkspaceTab,
  accounts: ReturnType<typeof account>[] = [password('a'), oauth('b')],
  settings = {},
) {
  await bootMail(shell, [], { accounts, settings });
  const onclose = vi.fn();
  render(WorkspaceDialog, { tab, onclose });
  await settle();
  await settle();
  return onclose;
}

const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const status = () => screen.getByRole('status').textContent;

describe('WorkspaceDialog provider tab', () => {
  it('a linked ChatGPT account without plan usage offers to continue, and the test stays off', async () => {
    shell.answer('chatgpt_status', { ok: { email: 'sam@example.org', planEnabled: false } });
    await open('chatgpt');
    expect(screen.getByText(/Plan usage disabled/)).toBeTruthy();
    expect(queryButton('Continue with ChatGPT')).not.toBeNull();
    expect(queryButton('Switch account')).toBeNull();
    expect(button('Test assistant connection').disabled).toBe(true);
    expect(shell.callsOf('chatgpt_models')).toHaveLength(0);
  });

  it('with plan usage the models load and a choice is stored', async () => {
    shell.answer('chatgpt_status', { ok: { email: 'sam@example.org', planEnabled: true } });
    shell.answer('chatgpt_models', {
      ok: [
        { slug: 'gpt-a', display_name: 'GPT A' },
        { slug: 'gpt-b', display_name: 'GPT B' },
      ],
    });
    await open('chatgpt', undefined, { tavrin_chatgpt_model: 'gpt-b' });
    const select = screen.getByLabelText('Model') as HTMLSelectElement;
    expect(select.value).toBe('gpt-b');
    await fireEvent.change(select, { target: { value: '' } });
    await settle();
    expect(shell.callsOf('set_setting').at(-1)!.args).toEqual({ key: 'tavrin_chatgpt_model', value: '' });
    expect(button('Test assistant connection').disabled).toBe(false);
  });

  it('switching to Claude selects it and says triage can be switched on again', async () => {
    await open('chatgpt');
    shell.answer('tavrin_provider_select', { ok: { provider: 'claude', claudeConfigured: false } });
    await fireEvent.change(screen.getByLabelText('Active provider'), { target: { value: 'claude' } });
    await settle();
    expect(shell.callsOf('tavrin_provider_select')[0].args).toEqual({ provider: 'claude' });
    expect(status()).toBe('You can re-enable auto-triage in its tab after switching providers.');

    expect(button('Verify and save').disabled).toBe(true);
    await fireEvent.input(field('Claude API key'), { target: { value: '  sk-ant-1  ' } });
    shell.answer('tavrin_claude_set_key', { err: { code: 'ai_key', message: 'The key was refused' } });
    await fireEvent.click(button('Verify and save'));
    await settle();
    expect(shell.callsOf('tavrin_claude_set_key')[0].args).toEqual({ key: 'sk-ant-1' });
    expect(field('Claude API key').value).toBe('');
    expect(screen.getByRole('alert').textContent).toBe('The key was refused');
  });

  it('the Claude key field takes the caret as it shows, while the choice is still being stored', async () => {
    shell.answer('tavrin_provider_status', { ok: { provider: 'claude', claudeConfigured: true } });
    await open('chatgpt');
    {
      // Opened on Claude: the field shows with the tab.
      expect(document.activeElement).toBe(field('Claude API key'));
    }
    shell.answer('tavrin_provider_select', { ok: { provider: 'chatgpt', claudeConfigured: true } });
    shell.answer('tavrin_provider_status', { ok: { provider: 'chatgpt', claudeConfigured: true } });
    await fireEvent.change(screen.getByLabelText('Active provider'), { target: { value: 'chatgpt' } });
    await settle();
    const select = screen.getByLabelText('Active provider');
    select.focus();
    const stored = shell.hold('tavrin_provider_select');
    await fireEvent.change(select, { target: { value: 'claude' } });
    await settle();
    const key = field('Claude API key');
    expect([document.activeElement === key, key.disabled]).toEqual([true, false]);
    stored[0]({ ok: { provider: 'claude', claudeConfigured: false } });
    await settle();
    expect([document.activeElement === key, key.disabled]).toEqual([true, false]);
  });
});

describe('WorkspaceDialog backups and mail connection', () => {
  it.each([
    ['x'.repeat(11), true],
    ['x'.repeat(12), false],
  ])('a passphrase %s keeps the backup buttons disabled: %s', async (typed, disabled) => {
    await open('backup');
    await fireEvent.input(field('Recovery passphrase (at least 12 characters)'), { target: { value: typed } });
    expect(button('Save encrypted backup').disabled).toBe(disabled);
    expect(button('Restore backup').disabled).toBe(disabled);
  });

  it.each([
    { name: 'a saved backup', answer: true, shown: 'Encrypted backup saved.' },
    { name: 'a closed file dialog', answer: false, shown: null },
  ])('$name', async ({ answer, shown }) => {
    await open('backup');
    shell.answer('tavrin_backup', { ok: answer });
    await fireEvent.input(field('Recovery passphrase (at least 12 characters)'), {
      target: { value: 'correct horse battery' },
    });
    await fireEvent.click(button('Save encrypted backup'));
    await settle();
    expect(shell.callsOf('tavrin_backup')[0].args).toEqual({ password: 'correct horse battery' });
    expect(screen.queryByRole('status')?.textContent ?? null).toBe(shown);
    expect(field('Recovery passphrase (at least 12 characters)').value).toBe('');
  });

  it('refusing the restore confirmation sends nothing and keeps the passphrase', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await open('backup');
    await fireEvent.input(field('Recovery passphrase (at least 12 characters)'), {
      target: { value: 'correct horse battery' },
    });
    await fireEvent.click(button('Restore backup'));
    await settle();
    expect(confirm).toHaveBeenCalledWith(expect.stringMatching(/^Restoring replaces the local workspace/));
    expect(shell.callsOf('tavrin_restore')).toHaveLength(0);
    expect(field('Recovery passphrase (at least 12 characters)').value).toBe('correct horse battery');
  });

  it('switching from backups to the mail connection clears the typed passphrase', async () => {
    await open('backup');
    await fireEvent.input(field('Recovery passphrase (at least 12 characters)'), {
      target: { value: 'correct horse battery' },
    });
    await tab('Mail connection');
    expect(field('Mailbox password').value).toBe('');
  });

  it('with only OAuth accounts no mailbox is selected and both buttons are off', async () => {
    await open('about', [oauth('a'), oauth('b')]);
    await tab('Mail connection');
    await fireEvent.input(field('Mailbox password'), { target: { value: 'pw' } });
    expect(button('Test IMAP and SMTP').disabled).toBe(true);
    expect(button('Verify and sync').disabled).toBe(true);
  });

  it('tests the password account and reconnects it', async () => {
    mail.stop();
    await open('about', [oauth('b'), password('a')]);
    await tab('Mail connection');
    shell.answer('test_password_mail_connection', {
      ok: { imap: true, smtp: false, imapError: null, smtpError: '535 Authentication failed' },
    });
    await fireEvent.click(button('Test IMAP and SMTP'));
    await settle();
    expect(shell.callsOf('test_password_mail_connection')[0].args).toEqual({ accountId: 'a' });
    expect(screen.getByText('IMAP · Connected')).toBeTruthy();
    expect(screen.getByText('SMTP · Connection failed — 535 Authentication failed')).toBeTruthy();

    await fireEvent.input(field('Mailbox password'), { target: { value: 'new-pw' } });
    await fireEvent.click(button('Verify and sync'));
    await settle();
    expect(shell.callsOf('reconnect_password_account')[0].args).toEqual({ accountId: 'a', password: 'new-pw' });
    expect(status()).toBe('Mailbox verified.');
  });
});

describe('WorkspaceDialog style, activity and updates', () => {
  it('the writing style loads the mailbox text, saves it and learns from Sent without storing', async () => {
    await open('about', undefined, { 'tavrin_style:a': 'Short and warm.' });
    await tab('Writing style');
    await settle();
    const text = screen.getByLabelText('Language, tone, length and templates') as HTMLTextAreaElement;
    expect(text.value).toBe('Short and warm.');
    await fireEvent.input(text, { target: { value: 'Formal.' } });
    await fireEvent.click(button('Save preferences'));
    await settle();
    expect(shell.callsOf('set_setting').at(-1)!.args).toEqual({ key: 'tavrin_style:a', value: 'Formal.' });
    expect(status()).toBe('Preferences saved.');

    const saves = shell.callsOf('set_setting').length;
    shell.answer('tavrin_style', { ok: 'Learnt style' });
    await fireEvent.click(button('Learn my style from Sent'));
    await settle();
    expect(text.value).toBe('Learnt style');
    expect(shell.callsOf('set_setting')).toHaveLength(saves);
  });

  it('the writing style stays shut until its text is in, though the AI tab it was opened over ends first', async () => {
    const providers = shell.hold('tavrin_provider_status');
    await open('chatgpt', undefined, { 'tavrin_style:a': 'Short and warm.' });
    const settings = shell.hold('get_settings');
    await tab('Writing style');
    const text = screen.getByLabelText('Language, tone, length and templates') as HTMLTextAreaElement;
    providers[0]({ ok: { provider: 'claude', claudeConfigured: false } });
    await settle();
    expect(text.disabled).toBe(true);
    settings[0]({ ok: { 'tavrin_style:a': 'Short and warm.' } });
    await settle();
    expect([text.disabled, text.value]).toEqual([false, 'Short and warm.']);
  });

  it('the activity lists labelled entries, reloads for all mailboxes and exports', async () => {
    shell.answer('tavrin_history', {
      ok: [
        { at: 1_700_000_000, kind: 'analyzed', accountId: 'a', messageId: 1 },
        { at: 1_700_000_100, kind: 'odd_kind', accountId: 'a', messageId: null },
      ],
    });
    await open('about');
    await tab('Activity');
    await settle();
    expect(shell.callsOf('tavrin_history')[0].args).toEqual({ accountId: 'a' });
    expect(screen.getByText('Message analyzed')).toBeTruthy();
    expect(screen.getByText('odd_kind')).toBeTruthy();
    expect(document.querySelector('time')!.getAttribute('datetime')).toBe('2023-11-14T22:13:20.000Z');

    shell.answer('tavrin_history', { ok: [] });
    await fireEvent.change(screen.getByLabelText('Mailbox'), { target: { value: '' } });
    await settle();
    expect(shell.callsOf('tavrin_history')[1].args).toEqual({ accountId: null });
    expect(screen.getByText('No activity has been recorded for this mailbox.')).toBeTruthy();

    shell.answer('tavrin_report', { ok: true });
    await fireEvent.click(button('Export activity report'));
    await settle();
    expect(shell.callsOf('tavrin_report')[0].args).toEqual({ accountId: null });
    expect(status()).toBe('Report exported.');
  });

  it('the updates tab shows the state and offers the action that moves it on', async () => {
    shell.answer('tavrin_update_status', { ok: { configured: true, currentVersion: '0.3.2' } });
    shell.answer('tavrin_update_check', { ok: { version: '0.4.0', notes: 'Faster sync' } });
    await open('updates');
    expect(screen.getByText('Not checked yet')).toBeTruthy();
    await fireEvent.click(button('Check for updates'));
    await settle();
    expect(screen.getByText('A new version is available v0.4.0')).toBeTruthy();
    expect(screen.getByText('Faster sync')).toBeTruthy();

    shell.answer('tavrin_update_download', { err: { code: 'update_network', message: 'offline' } });
    await fireEvent.click(button('Download update'));
    await settle();
    expect(screen.getByText("Couldn't download the update v0.4.0").classList.contains('error')).toBe(true);
    expect(queryButton('Check for updates')).not.toBeNull();
  });

  it('installing is held back while a draft is open inline', async () => {
    await bootMail(shell, [], { accounts: [password('a')] });
    shell.answer('tavrin_update_status', { ok: { configured: true, currentVersion: '0.3.2' } });
    shell.answer('tavrin_update_check', { ok: { version: '0.4.0', notes: null } });
    shell.answer('tavrin_update_download', { ok: null });
    await updates.checkNow();
    await updates.download();
    render(WorkspaceDialog, { tab: 'updates', draftOpen: true, onclose: () => {} });
    await settle();
    expect(button('Install and restart').disabled).toBe(true);
    expect(screen.getByText('Close open drafts before installing.')).toBeTruthy();
  });

  it('Escape closes the dialog', async () => {
    const onclose = await open('about');
    await fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onclose).toHaveBeenCalled();
  });
});
