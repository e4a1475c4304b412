import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import MessageFrame from './MessageFrame.svelte';
import { kFrameHoverEvent, kFrameLinkEvent } from './frame-events';
import { FakeShell } from '../../test/fake-shell';
import { setLocale } from '../../lib/i18n';

describe('MessageFrame', () => {
  let shell: FakeShell;
  beforeAll(() => setLocale('en'));
  afterEach(() => {
    cleanup();
    shell.uninstall();
  });

  it('shows the message in a sandboxed frame; a flagged link opens the gate, another one the browser', async () => {
    shell = new FakeShell().install();
    const html = '<p><a href="http://bit.ly/x">x</a> <a href="https://example.org/">y</a></p>';
    const links = [{ href: 'http://bit.ly/x', host: 'bit.ly', reasons: [{ code: 'shortener' }] }];
    const onhover = vi.fn();
    const { unmount } = render(MessageFrame, { html, links, onhover });
    const frame = screen.getByTitle('Message') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    expect(frame.srcdoc).toContain(html);
    // The test DOM does not load `srcdoc`, so the frame's own document gets the message.
    frame.contentDocument!.body.innerHTML = html;

    shell.push({ event: kFrameLinkEvent, payload: { href: 'https://example.org/', x: 5, y: 5 } });
    await vi.waitFor(() =>
      expect(shell.callsOf('shell:open_url').map((c) => c.args)).toEqual([{ url: 'https://example.org/' }]),
    );
    shell.push({ event: kFrameLinkEvent, payload: { href: 'http://bit.ly/x', x: 5, y: 5 } });
    expect(await screen.findByRole('alertdialog', { name: 'This link opens bit.ly' })).toBeTruthy();

    shell.push({ event: kFrameHoverEvent, payload: { href: 'https://example.org/', x: 5, y: 5 } });
    unmount();
    expect(onhover.mock.calls).toEqual([['https://example.org/'], [null]]);
  });
});
