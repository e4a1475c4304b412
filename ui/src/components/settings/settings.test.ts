import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import SettingsDialog from './SettingsDialog.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { account, bootMail } from '../../test/mail-fixtures';
import { button, queryButton } from '../../test/queries';
import { mail } from '../../lib/stores/mail';
import { aiKeys } from '../../lib/stores/aikeys';
import { ui } from '../../lib/stores/ui';
import { setLocale } from '../../lib/i18n';

const keys = (
  fields: Partial<{ provider: string; anthropic: boolean; openrouter: boolean; custom: boolean }> = {},
) => ({
  provider: 'anthropic',
  anthropic: true,
  openrouter: false,
  custom: false,
  ...fields,
});
const full = (id: string, fields = {}) => ({
  ...account(id),
  imapHost: `imap.${id}.example`,
  signature: null,
  ...fields,
});

let shell: FakeShell;
let onclose: ReturnType<typeof vi.fn>;
beforeAll(() => setLocale('en'));
beforeEach(() => {
  shell = new FakeShell().install();
  shell.answer('shell:app_version', { ok: '0.3.2' });
  shell.answer('shell:autostart_is_enabled', { ok: false });
  shell.answer('ai_key_status', { ok: keys() });
  shell.answer('openrouter_models', { ok: [] });
  aiKeys.reset();
  onclose = vi.fn();
});
afterEach(() => {
  cleanup();
  mail.stop();
  shell.uninstall();
});

async function open(settings: Record<string, string> = {}, accounts = [full('a')]) {
  await bootMail(shell, [], { accounts, settings });
  render(SettingsDialog, { onclose });
  await settle();
  await settle();
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const stored = (key: string) =>
  shell
    .callsOf('set_setting')
    .filter((c) => c.args.key === key)
    .map((c) => c.args.value);
const tab = (name: string) => screen.getByRole('tab', { name });

describe('SettingsDialog appearance and switches', () => {
  it('shows the version in the footer and closes from its button', async () => {
    await open();
    expect(screen.getByText(/^Vund v0\.3\.2 · /)).toBeTruthy();
    await fireEvent.click(button('Close'));
    expect(onclose).toHaveBeenCalled();
  });

  it('a theme preview sets the theme and stores it', async () => {
    await open();
    await fireEvent.click(button('Cold · Dark'));
    expect(ui.theme).toBe('cold-dark');
    expect(button('Cold · Dark').getAttribute('aria-pressed')).toBe('true');
    expect(stored('theme')).toEqual(['cold-dark']);
  });

  it('start at login reverts when the shell refuses', async () => {
    shell.answer('shell:autostart_enable', { err: 'denied' });
    await open();
    const box = screen.getByRole('switch', { name: 'Start at login' }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    await fireEvent.click(box);
    await settle();
    expect(box.checked).toBe(false);
    expect(stored('autostart')).toEqual([]);
  });

  it('start at login switched before its state is known keeps what the user chose', async () => {
    const known = shell.hold('shell:autostart_is_enabled');
    await open();
    const box = screen.getByRole('switch', { name: 'Start at login' }) as HTMLInputElement;
    expect(box.checked).toBe(true);
    await fireEvent.click(box);
    await settle();
    expect(shell.callsOf('shell:autostart_disable')).toHaveLength(1);
    known[0]({ ok: true });
    await settle();
    expect(box.checked).toBe(false);
  });

  it('grouping is stored and applied to the lists', async () => {
    await open();
    const group = vi.spyOn(mail, 'setGroupThreads');
    await fireEvent.click(screen.getByRole('switch', { name: /group/i }));
    await settle();
    expect(stored('group_threads')).toEqual(['off']);
    expect(group).toHaveBeenCalledWith(false);
  });
});

describe('SettingsDialog accounts', () => {
  it('with one account the identity editor is open without a chevron and saves only changes', async () => {
    await open({}, [full('a', { displayName: 'Sam', signature: 'Sam' })]);
    expect(screen.queryByRole('button', { expanded: false })).toBeNull();
    const name = screen.getByLabelText(/^Sender name/) as HTMLInputElement;
    await fireEvent.blur(name);
    expect(shell.callsOf('update_account_identity')).toHaveLength(0);

    shell.answer('update_account_identity', { ok: full('a', { displayName: 'Sam Lee', signature: 'Sam' }) });
    await fireEvent.input(name, { target: { value: '  Sam Lee ' } });
    await fireEvent.input(screen.getByLabelText(/^Signature/), { target: { value: 'Sam \n\n' } });
    await fireEvent.blur(name);
    await settle();
    expect(shell.callsOf('update_account_identity')[0].args).toEqual({
      accountId: 'a',
      displayName: 'Sam Lee',
      signature: 'Sam',
    });
    expect(mail.accounts[0].displayName).toBe('Sam Lee');
  });

  it('with several accounts one editor opens at a time, the active one first', async () => {
    await open({}, [full('a'), full('b')]);
    expect(screen.getAllByLabelText(/^Sender name/)).toHaveLength(1);
    expect(screen.getByText('Active')).toBeTruthy();
    await fireEvent.click(button('b@example.org'));
    expect(screen.getAllByLabelText(/^Sender name/)).toHaveLength(1);
    expect(screen.getByText('IMAP · imap.b.example')).toBeTruthy();
  });

  it('removing asks first, then removes the account from the store', async () => {
    await open({}, [full('a'), full('b')]);
    const removed = vi.spyOn(mail, 'accountRemoved');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]);
    await fireEvent.click(button('Cancel'));
    expect(shell.callsOf('remove_account')).toHaveLength(0);
    await fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]);
    // The row of b now holds the confirmation in place of its Remove button.
    expect(screen.getByText(/remove/i, { selector: '.confirm' })).toBeTruthy();
    await fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]);
    await settle();
    expect(shell.callsOf('remove_account')[0].args).toEqual({ accountId: 'b' });
    expect(removed).toHaveBeenCalledWith('b');
  });

  it('adding an account shows the connection form and hands the new account to the store', async () => {
    await open();
    const added = vi.spyOn(mail, 'accountAdded').mockResolvedValue();
    await fireEvent.click(button(/Add account/));
    expect(screen.getByText('Connect your inbox')).toBeTruthy();
    shell.answer('autoconfig_lookup', { ok: null });
    shell.answer('add_account', { ok: full('c') });
    await fireEvent.input(field('Email address'), { target: { value: 'c@example.org' } });
    await fireEvent.blur(field('Email address'));
    await settle();
    await fireEvent.input(field('Password'), { target: { value: 'pw' } });
    await fireEvent.click(button('Connect'));
    await settle();
    expect(added).toHaveBeenCalledWith(full('c'));
    expect(screen.queryByText('Connect your inbox')).toBeNull();
  });
});

describe('SettingsDialog AI', () => {
  it('a stored provider it does not know shows the Anthropic tab', async () => {
    await open({ ai_provider: 'ollama' });
    expect(tab('Claude · Anthropic').getAttribute('aria-selected')).toBe('true');
  });

  it('a tab with a key becomes the stored provider; one without a key is not stored', async () => {
    shell.answer('ai_key_status', { ok: keys({ openrouter: true }) });
    await open();
    await fireEvent.click(tab('OpenRouter'));
    await settle();
    expect(stored('ai_provider')).toEqual(['openrouter']);
    await fireEvent.click(tab('OpenAI-compatible'));
    await settle();
    expect(stored('ai_provider')).toEqual(['openrouter']);
  });

  // The user types the key the moment its field shows; a tab with a key shows no field to type in.
  it('a tab without a key opens with the caret in its first field; one with a key leaves it on the tab', async () => {
    shell.answer('ai_key_status', { ok: keys({ anthropic: false, openrouter: true }) });
    await open();
    await fireEvent.click(tab('OpenAI-compatible'));
    await settle();
    expect(document.activeElement).toBe(field('Base URL'));
    await fireEvent.click(tab('Claude · Anthropic'));
    await settle();
    expect(document.activeElement).toBe(field('Anthropic API key'));
    tab('OpenRouter').focus();
    await fireEvent.click(tab('OpenRouter'));
    await settle();
    expect(document.activeElement).toBe(tab('OpenRouter'));
  });

  it('a key that the credential store cannot take shows its text', async () => {
    shell.answer('ai_key_status', { ok: keys({ anthropic: false }) });
    shell.answer('ai_set_key', { err: { code: 'secrets_unavailable', message: 'x' } });
    await open();
    await fireEvent.input(field('Anthropic API key'), { target: { value: 'sk-ant-1' } });
    await fireEvent.click(button('Save'));
    await settle();
    expect(shell.callsOf('ai_set_key')[0].args).toEqual({ provider: 'anthropic', key: 'sk-ant-1' });
    expect(screen.getByRole('alert').textContent).toMatch(/^Your desktop's keyring, where Tavrin keeps passwords/);
  });

  describe('OpenRouter model input', () => {
    const catalogue = [
      { id: 'anthropic/claude-sonnet-5', name: 'Claude Sonnet 5' },
      ...Array.from({ length: 10 }, (_, i) => ({ id: `meta/llama-${i}`, name: `Llama ${i}` })),
      { id: 'mistral/large', name: 'Mistral Large' },
    ];

    async function openOr() {
      shell.answer('ai_key_status', { ok: keys({ provider: 'openrouter', openrouter: true }) });
      shell.answer('openrouter_models', { ok: catalogue });
      await open({ ai_provider: 'openrouter' });
      await settle();
      const input = screen.getByRole('combobox');
      await fireEvent.focus(input);
      return input as HTMLInputElement;
    }
    const offered = () => screen.queryAllByRole('option').map((o) => o.textContent!.trim().split(' ')[0]);

    it('offers at most eight catalogue models without the suggestions, filtered as typed', async () => {
      const input = await openOr();
      expect(shell.callsOf('openrouter_models')).toHaveLength(1);
      expect(screen.getAllByRole('option')).toHaveLength(8);
      expect(offered()).not.toContain('Claude');
      await fireEvent.input(input, { target: { value: 'MISTRAL' } });
      expect(offered()).toEqual(['Mistral']);
    });

    it('arrows move the highlight around and Enter takes the model', async () => {
      const input = await openOr();
      await fireEvent.input(input, { target: { value: 'llama-' } });
      await fireEvent.keyDown(input, { key: 'ArrowUp' });
      await fireEvent.keyDown(input, { key: 'Enter' });
      expect(stored('openrouter_model')).toEqual(['meta/llama-7']);
    });

    it('an unknown id shows the hint and is not stored when leaving; a known one is', async () => {
      const input = await openOr();
      await fireEvent.input(input, { target: { value: 'nobody/model' } });
      expect(screen.getByText('OpenRouter has no model with this id.')).toBeTruthy();
      await fireEvent.blur(input);
      expect(stored('openrouter_model')).toEqual([]);
      await fireEvent.focus(input);
      await fireEvent.input(input, { target: { value: 'mistral/large' } });
      await fireEvent.blur(input);
      expect(stored('openrouter_model')).toEqual(['mistral/large']);
    });
  });

  it('a detected model with a key stores the base URL without the slash and with /v1', async () => {
    shell.answer('ai_key_status', { ok: keys({ provider: 'custom', custom: true }) });
    shell.answer('ollama_models', { ok: [{ id: 'qwen3:8b', name: 'qwen3:8b' }] });
    await open({ ai_provider: 'custom', custom_base_url: 'http://localhost:11434/', custom_model: 'llama3' });
    await settle();
    expect(shell.callsOf('ollama_models')[0].args).toEqual({ url: 'http://localhost:11434/' });
    expect(screen.getByText(/localhost:11434/)).toBeTruthy();
    await fireEvent.click(button('qwen3:8b'));
    expect(stored('custom_base_url')).toEqual(['http://localhost:11434/v1']);
    expect(stored('custom_model')).toEqual(['qwen3:8b']);
    expect(shell.callsOf('ai_set_custom')).toHaveLength(0);
  });

  describe('my style', () => {
    it('choosing it with an empty profile streams an analysis into the profile', async () => {
      await open();
      await fireEvent.click(button(/My style/));
      expect(stored('ai_style')).toEqual(['mine']);
      const channel = shell.channelOf('ai_analyze_style');
      shell.push({ channel, index: 0, message: { type: 'progress', current: 3, total: 20 } });
      await settle();
      expect(screen.getByRole('status').textContent).toMatch(/ 3\/20$/);
      shell.push({ channel, index: 1, message: { type: 'delta', text: 'Short, ' } });
      shell.push({ channel, index: 2, message: { type: 'delta', text: 'direct.' } });
      shell.push({ channel, index: 3, message: { type: 'done', citations: [] } });
      await settle();
      expect((screen.getByLabelText('My style') as HTMLTextAreaElement).value).toBe('Short, direct.');
      expect(queryButton('✦ Learn again')).not.toBeNull();
    });

    it('with a stored profile nothing starts; no sent mail gives its text', async () => {
      await open({ ai_style_profile: 'Warm.' });
      await fireEvent.click(button(/My style/));
      expect(shell.callsOf('ai_analyze_style')).toHaveLength(0);
      await fireEvent.click(button('✦ Learn again'));
      shell.push({
        channel: shell.channelOf('ai_analyze_style'),
        index: 0,
        message: { type: 'error', code: 'ai_no_sent', message: 'x' },
      });
      await settle();
      expect(screen.getByRole('alert').textContent).not.toBe('x');
    });
  });
});
