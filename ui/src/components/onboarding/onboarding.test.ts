import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import Onboarding from './Onboarding.svelte';
import { normalizeBaseUrl } from './models.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { button, queryButton } from '../../test/queries';
import { setLocale } from '../../lib/i18n';

const account = { id: 'a1', email: 'sam@example.org', displayName: null, provider: 'custom' };
const noKeys = { provider: 'anthropic', anthropic: false, openrouter: false, custom: false };

let shell: FakeShell;
let ondone: ReturnType<typeof vi.fn>;
beforeEach(async () => {
  await setLocale('en');
  shell = new FakeShell().install();
  shell.answer('shell:app_version', { ok: '0.3.2' });
  shell.answer('autoconfig_lookup', { ok: null });
  shell.answer('google_oauth_available', { ok: { available: false, verified: false } });
  shell.answer('microsoft_oauth_available', { ok: { available: false, verified: false } });
  shell.answer('add_account', { ok: account });
  shell.answer('ai_key_status', { ok: noKeys });
  ondone = vi.fn();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  shell.uninstall();
});

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

async function connectMailbox() {
  render(Onboarding, { ondone });
  await settle();
  await fireEvent.click(button('Get started'));
  await fireEvent.input(field('Email address'), { target: { value: 'sam@example.org' } });
  await fireEvent.blur(field('Email address'));
  await settle();
  await fireEvent.input(field('Password'), { target: { value: 'pw' } });
  await fireEvent.click(button('Connect'));
  await settle();
  await settle();
}

describe('Onboarding', () => {
  it('a language chosen on the welcome applies at once, is stored and the steps continue in it', async () => {
    render(Onboarding, { ondone });
    await settle();
    expect(screen.getByText(/Open source · Linux · v0\.3\.2/)).toBeTruthy();
    await fireEvent.click(button('日本語'));
    expect(shell.callsOf('set_setting')[0].args).toEqual({ key: 'locale', value: 'ja' });
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('ja'));
    expect(button('日本語').getAttribute('aria-pressed')).toBe('true');
    await fireEvent.click(button('はじめる'));
    expect(screen.getByText('受信トレイを接続')).toBeTruthy();
  });

  it('a key stored earlier finishes the onboarding when the mailbox connects', async () => {
    shell.answer('ai_key_status', { ok: { ...noKeys, openrouter: true } });
    await connectMailbox();
    expect(ondone).toHaveBeenCalledWith(account);
    expect(screen.queryByText(/Bring your own AI/)).toBeNull();
  });

  it.each([
    ['no key', { ok: noKeys }],
    ['a failed key question', { err: { code: 'secrets_unavailable', message: 'x' } }],
  ])('with %s the AI step follows, and skipping finishes', async (_, answer) => {
    shell.answer('ai_key_status', answer);
    await connectMailbox();
    expect(ondone).not.toHaveBeenCalled();
    expect(screen.getByText('Step 2 / 2 · Optional')).toBeTruthy();
    await fireEvent.click(button('Skip for now'));
    expect(ondone).toHaveBeenCalledWith(account);
  });

  // The user types the key the moment its field shows: the step and each tab put the caret in it.
  it("the AI step and each provider tab open with the caret in the provider's first field", async () => {
    await connectMailbox();
    expect(document.activeElement).toBe(field('Anthropic API key'));
    for (const [name, label] of [
      ['OpenRouter', 'OpenRouter API key'],
      ['OpenAI-compatible', 'Base URL'],
      ['Claude · Anthropic', 'Anthropic API key'],
    ]) {
      await fireEvent.click(screen.getByRole('tab', { name }));
      await settle();
      expect(document.activeElement).toBe(field(label));
    }
  });

  it('enabling a key saves it and finishes 400 ms after the success', async () => {
    await connectMailbox();
    vi.useFakeTimers();
    await fireEvent.click(screen.getByRole('tab', { name: 'OpenRouter' }));
    expect(button('Enable AI →').disabled).toBe(true);
    await fireEvent.input(field('OpenRouter API key'), { target: { value: ' sk-or-1 ' } });
    await fireEvent.click(button('Enable AI →'));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('ai_set_key')[0].args).toEqual({ provider: 'openrouter', key: 'sk-or-1' });
    expect(queryButton('Verified ✓')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(399);
    expect(ondone).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(ondone).toHaveBeenCalledWith(account);
  });

  it.each([
    ['Skip during the wait', () => fireEvent.click(button('Skip for now'))],
    ['the verified button pressed again', () => fireEvent.click(button('Verified ✓'))],
    ['ChatGPT with plan usage', () => fireEvent.click(button('Continue with ChatGPT'))],
  ])('after enabling succeeds, %s still hands the account over once', async (_, press) => {
    shell.answer('chatgpt_connect', { ok: { email: 'sam@example.org', planEnabled: true } });
    await connectMailbox();
    vi.useFakeTimers();
    await fireEvent.input(field('Anthropic API key'), { target: { value: 'sk-ant-1' } });
    await fireEvent.click(button('Enable AI →'));
    await vi.advanceTimersByTimeAsync(0);
    await press();
    await vi.advanceTimersByTimeAsync(0);
    await fireEvent.click(button('Skip for now'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(ondone.mock.calls).toEqual([[account]]);
    expect(shell.callsOf('ai_set_key')).toHaveLength(1);
  });

  it('a full credential store shows its text and keeps the step open', async () => {
    shell.answer('ai_set_key', { err: { code: 'secrets_full', message: 'full' } });
    await connectMailbox();
    await fireEvent.input(field('Anthropic API key'), { target: { value: 'sk-ant-1' } });
    await fireEvent.click(button('Enable AI →'));
    await settle();
    expect(screen.getByRole('alert').textContent).toMatch(/^Tavrin keeps passwords in your desktop's keyring/);
    expect(ondone).not.toHaveBeenCalled();
  });

  it('choosing a detected local model normalises the base URL and enables AI at once', async () => {
    shell.answer('ollama_models', { ok: [{ id: 'qwen3:8b', name: 'qwen3:8b' }] });
    await connectMailbox();
    vi.useFakeTimers();
    await fireEvent.click(screen.getByRole('tab', { name: 'OpenAI-compatible' }));
    await fireEvent.input(field('Base URL'), { target: { value: ' http://localhost:11434/ ' } });
    await fireEvent.blur(field('Base URL'));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('ollama_models').at(-1)!.args).toEqual({ url: ' http://localhost:11434/ ' });
    await fireEvent.click(button('qwen3:8b'));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.callsOf('ai_set_custom')[0].args).toEqual({
      baseUrl: 'http://localhost:11434/v1',
      key: '',
      model: 'qwen3:8b',
    });
    await vi.advanceTimersByTimeAsync(400);
    expect(ondone).toHaveBeenCalledWith(account);
  });

  it('a ChatGPT sign-in without plan usage says so and stays', async () => {
    shell.answer('chatgpt_connect', { ok: { email: 'sam@example.org', planEnabled: false } });
    await connectMailbox();
    await fireEvent.click(button('Continue with ChatGPT'));
    await settle();
    expect(shell.callsOf('chatgpt_connect')[0].args).toEqual({ newAccount: false });
    expect(screen.getByRole('status').textContent).toMatch(/^Signed in\. Allow plan usage/);
    expect(ondone).not.toHaveBeenCalled();
  });
});

describe('normalizeBaseUrl', () => {
  it.each([
    ['http://localhost:11434', 'http://localhost:11434/v1'],
    [' http://localhost:11434/// ', 'http://localhost:11434/v1'],
    ['https://api.example.com/v1/', 'https://api.example.com/v1'],
    ['https://api.example.com/v1', 'https://api.example.com/v1'],
  ])('%s becomes %s', (given, want) => expect(normalizeBaseUrl(given)).toBe(want));
});
