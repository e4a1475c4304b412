import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import ConnectForm from './ConnectForm.svelte';
import { FakeShell, settle } from '../../test/fake-shell';
import { button, queryButton } from '../../test/queries';
import { setLocale } from '../../lib/i18n';

const outlook = {
  provider: 'outlook',
  imapHost: 'outlook.office365.com',
  imapPort: 993,
  smtpHost: 'smtp.office365.com',
  smtpPort: 587,
  smtpSecurity: 'starttls',
  needsAppPassword: true,
  supportsOauth: true,
};
const account = { id: 'a1', email: 'sam@example.org', displayName: null, provider: 'custom' };

let shell: FakeShell;
let connected: ReturnType<typeof vi.fn>;
beforeAll(() => setLocale('en'));
beforeEach(() => {
  shell = new FakeShell().install();
  shell.answer('autoconfig_lookup', { ok: null });
  shell.answer('google_oauth_available', { ok: { available: false, verified: false } });
  shell.answer('microsoft_oauth_available', { ok: { available: false, verified: false } });
  shell.answer('add_account', { ok: account });
  connected = vi.fn();
});
afterEach(() => {
  cleanup();
  shell.uninstall();
});

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

async function show(address: string) {
  render(ConnectForm, { onconnected: connected });
  await settle();
  const input = field('Email address');
  await fireEvent.input(input, { target: { value: address } });
  await fireEvent.blur(input);
  await settle();
}

async function typePassword(pw = 'hunter2') {
  await fireEvent.input(field('Password'), { target: { value: pw } });
}

const servers = () => ({
  imapHost: field('IMAP host').value,
  imapPort: field('IMAP Port').value,
  smtpHost: field('SMTP host').value,
  smtpPort: field('SMTP Port').value,
  security: (screen.getByLabelText('SMTP encryption') as HTMLSelectElement).value,
});

describe('ConnectForm server settings', () => {
  it('a domain without a preset opens the server settings with imap. and smtp. hosts', async () => {
    await show('sam@example.org');
    expect(shell.callsOf('autoconfig_lookup')[0].args).toEqual({ email: 'sam@example.org' });
    expect(servers()).toEqual({
      imapHost: 'imap.example.org',
      imapPort: '993',
      smtpHost: 'smtp.example.org',
      smtpPort: '587',
      security: 'starttls',
    });
  });

  it('a failed lookup falls back the same way', async () => {
    shell.answer('autoconfig_lookup', { err: { code: 'network', message: 'offline' } });
    await show('sam@example.org');
    expect(servers().imapHost).toBe('imap.example.org');
  });

  it('cPanel mode fills mail. hosts with 465 and SSL/TLS, hides the toggle and keeps edited hosts for the same domain', async () => {
    await show('sam@Example.org');
    await fireEvent.click(screen.getByLabelText('Work email hosted on cPanel'));
    await settle();
    expect(servers()).toEqual({
      imapHost: 'mail.example.org',
      imapPort: '993',
      smtpHost: 'mail.example.org',
      smtpPort: '465',
      security: 'tls',
    });
    expect(queryButton(/^Server settings/)).toBeNull();

    await fireEvent.input(field('IMAP host'), { target: { value: 'imap.host.example.org' } });
    await fireEvent.input(field('Email address'), { target: { value: 'alex@example.org' } });
    await fireEvent.blur(field('Email address'));
    await settle();
    expect(servers().imapHost).toBe('imap.host.example.org');

    await fireEvent.input(field('Email address'), { target: { value: 'alex@other.example' } });
    await fireEvent.blur(field('Email address'));
    await settle();
    expect(servers().imapHost).toBe('mail.other.example');
  });

  it('only the latest lookup is applied', async () => {
    // The first lookup answers after the second one.
    let late!: () => void;
    const invoke = window.__tavrin!.invoke;
    window.__tavrin!.invoke = (cmd, args) => {
      const answer = invoke(cmd, args);
      if (cmd !== 'autoconfig_lookup' || (args as { email: string }).email !== 'sam@outlook.com') return answer;
      return new Promise((resolve) => (late = () => resolve(outlook)));
    };
    render(ConnectForm, { onconnected: connected });
    const input = field('Email address');
    await fireEvent.input(input, { target: { value: 'sam@outlook.com' } });
    await fireEvent.blur(input);
    expect(screen.getByText('Looking up your provider…')).toBeTruthy();
    await fireEvent.input(input, { target: { value: 'sam@example.org' } });
    await fireEvent.blur(input);
    await settle();
    late();
    await settle();
    expect(servers().imapHost).toBe('imap.example.org');
    expect(screen.queryByText(/requires an app password/)).toBeNull();
  });
});

describe('ConnectForm while a later lookup runs', () => {
  const preset = {
    provider: 'example',
    imapHost: 'imap.mail.example',
    imapPort: 993,
    smtpHost: 'smtp.mail.example',
    smtpPort: 465,
    smtpSecurity: 'tls',
    needsAppPassword: false,
    supportsOauth: false,
  };

  /** Holds the next lookups; the returned function answers the latest one. */
  function holdLookups(): (answer: unknown) => Promise<void> {
    let answer: ((a: unknown) => void) | null = null;
    const invoke = window.__tavrin!.invoke;
    window.__tavrin!.invoke = (cmd, args) => {
      if (cmd !== 'autoconfig_lookup') return invoke(cmd, args);
      void invoke(cmd, args);
      return new Promise((resolve) => (answer = resolve));
    };
    return async (a) => {
      answer!(a);
      await settle();
    };
  }

  /** The form after a first lookup (no preset), with a second lookup started by leaving the address. */
  async function secondLookup() {
    await show('sam@example.org');
    const answer = holdLookups();
    await fireEvent.blur(field('Email address'));
    await settle();
    expect(shell.callsOf('autoconfig_lookup')).toHaveLength(2);
    return answer;
  }

  it('the password field clicked while it runs stays in place with the focus', async () => {
    await secondLookup();
    const password = field('Password');
    password.focus();
    await settle();
    expect(field('Password')).toBe(password);
    expect(document.activeElement).toBe(password);
  });

  const inputs = () => ({
    imapHost: field('IMAP host'),
    imapPort: field('IMAP Port'),
    smtpHost: field('SMTP host'),
    smtpPort: field('SMTP Port'),
  });
  type Typed = Partial<Record<keyof ReturnType<typeof inputs>, string>>;

  it.each<{ name: string; before: Typed; after: Typed; want: ReturnType<typeof servers> }>([
    {
      name: 'no typing: the answer fills the fields',
      before: {},
      after: {},
      want: {
        imapHost: 'imap.mail.example',
        imapPort: '993',
        smtpHost: 'smtp.mail.example',
        smtpPort: '465',
        security: 'tls',
      },
    },
    {
      name: 'host and port typed before and after the answer keep what was typed',
      before: { imapHost: '127.0', imapPort: '1143' },
      after: { imapHost: '127.0.0.1', smtpPort: '2525' },
      want: {
        imapHost: '127.0.0.1',
        imapPort: '1143',
        smtpHost: 'smtp.mail.example',
        smtpPort: '2525',
        security: 'tls',
      },
    },
    {
      name: 'every server field typed keeps them all',
      before: { imapHost: '127.0.0.1', imapPort: '1143', smtpHost: 'localhost', smtpPort: '2525' },
      after: {},
      want: { imapHost: '127.0.0.1', imapPort: '1143', smtpHost: 'localhost', smtpPort: '2525', security: 'tls' },
    },
  ])('a late answer: $name', async ({ before, after, want }) => {
    const answer = await secondLookup();
    const shown = inputs();
    const type = async (typed: Typed) => {
      for (const [key, value] of Object.entries(typed)) {
        const input = shown[key as keyof Typed];
        input.focus();
        await fireEvent.input(input, { target: { value } });
      }
    };
    await type(before);
    const focused = document.activeElement;
    await answer(preset);
    // Nothing is re-rendered and the focus stays where the user is.
    expect(inputs()).toEqual(shown);
    expect(document.activeElement).toBe(focused);
    await type(after);
    expect(servers()).toEqual(want);

    await typePassword();
    await fireEvent.click(button('Connect'));
    await settle();
    const sent = shell.callsOf('add_account')[0].args.input as Record<string, unknown>;
    expect([sent.imapHost, sent.imapPort, sent.smtpHost, sent.smtpPort]).toEqual([
      want.imapHost,
      Number(want.imapPort),
      want.smtpHost,
      Number(want.smtpPort),
    ]);
  });
});

describe('ConnectForm sign-in', () => {
  it('Connect without a password only looks the provider up', async () => {
    await show('sam@example.org');
    await fireEvent.submit(field('Email address').form!);
    await settle();
    expect(shell.callsOf('autoconfig_lookup')).toHaveLength(2);
    expect(shell.callsOf('add_account')).toHaveLength(0);
  });

  it('sends the account input and hands the account over', async () => {
    await show(' sam@example.org ');
    await typePassword();
    await fireEvent.input(field('Username'), { target: { value: ' sam ' } });
    await fireEvent.click(button('Connect'));
    await settle();
    expect(shell.callsOf('add_account')[0].args).toEqual({
      input: {
        email: 'sam@example.org',
        imapUser: 'sam',
        provider: 'custom',
        imapHost: 'imap.example.org',
        imapPort: 993,
        smtpHost: 'smtp.example.org',
        smtpPort: 587,
        smtpSecurity: 'starttls',
      },
      password: 'hunter2',
    });
    expect(connected).toHaveBeenCalledWith(account);
    expect(field('Password').value).toBe('');
  });

  it.each([
    ['account_exists', 'This account is already connected'],
    ['oauth_cancelled', 'Sign-in was cancelled.'],
    ['starttls_unsupported', /^This server doesn't offer encryption on port 143/],
    ['plaintext_port', /^The server answered without encryption/],
    ['oauth_consent_blocked', /^Your organization doesn't allow apps/],
    ['imap', 'Authentication failed'],
  ])('a %s failure shows its text', async (code, text) => {
    shell.answer('add_account', { err: { code, message: 'Authentication failed' } });
    await show('sam@example.org');
    await typePassword();
    await fireEvent.click(button('Connect'));
    await settle();
    expect(screen.getByRole('alert').textContent).toMatch(text);
    expect(connected).not.toHaveBeenCalled();
  });

  it('a full credential store gets its panel, whose retry repeats the attempt', async () => {
    shell.answer('add_account', { err: { code: 'secrets_full', message: 'full' } });
    await show('sam@example.org');
    await typePassword();
    await fireEvent.click(button('Connect'));
    await settle();
    expect(screen.getByText("The keyring can't store your password")).toBeTruthy();
    await fireEvent.click(button('Open the keyring ↗'));
    expect(shell.callsOf('open_credential_manager')).toHaveLength(1);

    shell.answer('add_account', { ok: account });
    await fireEvent.click(button('Try again'));
    await settle();
    expect(shell.callsOf('add_account').map((c) => c.args.password)).toEqual(['hunter2', 'hunter2']);
    expect(connected).toHaveBeenCalledWith(account);
  });
});

describe('ConnectForm providers', () => {
  it('Outlook without OAuth shows only the password block with the app-password hint', async () => {
    shell.answer('autoconfig_lookup', { ok: outlook });
    await show('sam@outlook.com');
    expect(queryButton(/Continue with Microsoft/)).toBeNull();
    expect(screen.getByText(/^Outlook requires an app password/)).toBeTruthy();
    expect(field('Password')).toBeTruthy();
  });

  it('Outlook with Microsoft sign-in: IMAP switched off shows its panel, whose retry signs in again', async () => {
    shell.answer('autoconfig_lookup', { ok: outlook });
    shell.answer('microsoft_oauth_available', { ok: { available: true, verified: true } });
    shell.answer('start_microsoft_oauth', { err: { code: 'imap_disabled', message: 'IMAP is off' } });
    await show('sam@outlook.com');
    expect(screen.queryByLabelText('Password')).toBeNull();
    expect(screen.queryByText(/unverified/)).toBeNull();
    await fireEvent.click(button('Continue with Microsoft →'));
    await settle();
    expect(screen.getByText('Turn on IMAP for your Outlook mailbox')).toBeTruthy();
    await fireEvent.click(button('Open Outlook settings ↗'));
    expect(shell.callsOf('shell:open_url')).toHaveLength(1);

    shell.answer('start_microsoft_oauth', { ok: account });
    await fireEvent.click(button('Try again'));
    await settle();
    expect(connected).toHaveBeenCalledWith(account);
  });

  it('Gmail offers Google sign-in behind a link, with the caution note while unverified', async () => {
    shell.answer('autoconfig_lookup', { ok: { ...outlook, provider: 'gmail' } });
    shell.answer('google_oauth_available', { ok: { available: true, verified: false } });
    shell.answer('start_google_oauth', { err: { code: 'oauth_cancelled', message: 'x' } });
    await show('sam@gmail.com');
    expect(screen.getByText('Sign in to Gmail with an app password')).toBeTruthy();
    await fireEvent.click(button('Prefer one-click? Use Google sign-in'));
    expect(screen.getByText(/^One-click sign-in is limited/)).toBeTruthy();
    await fireEvent.click(button(/Continue with Google/));
    await settle();
    expect(shell.callsOf('start_google_oauth')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe('Sign-in was cancelled.');
  });
});
