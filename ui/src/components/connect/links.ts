// Outside pages that the connection and AI screens open in the browser.

/** The page where a provider's users create an app password. */
export const kAppPasswordPages: Record<string, string> = {
  gmail: 'https://myaccount.google.com/apppasswords',
  yahoo: 'https://login.yahoo.com/account/security',
  icloud: 'https://account.apple.com/account/manage',
};

/** Outlook's web settings page for forwarding and IMAP. */
export const kOutlookImapPage = 'https://outlook.live.com/mail/0/options/mail/forwarding';

/** The pages where an AI provider's users create an API key. */
export const kAiKeyPages: Record<'anthropic' | 'openrouter', { url: string; host: string }> = {
  anthropic: { url: 'https://console.anthropic.com/settings/keys', host: 'console.anthropic.com' },
  openrouter: { url: 'https://openrouter.ai/keys', host: 'openrouter.ai' },
};

/** Provider names shown in the texts; other presets have none. */
export function providerName(provider: string | undefined | null): string {
  switch (provider) {
    case 'gmail':
      return 'Gmail';
    case 'outlook':
      return 'Outlook';
    case 'yahoo':
      return 'Yahoo';
    case 'icloud':
      return 'iCloud';
    default:
      return '';
  }
}
