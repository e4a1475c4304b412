import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import MessageFrame from './MessageFrame.svelte';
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
    render(MessageFrame, { html, links });
    const frame = screen.getByTitle('Message') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
    expect(frame.srcdoc).toContain(html);
    // The test DOM does not load `srcdoc`, so the frame's own document gets the message.
    const doc = frame.contentDocument!;
    doc.body.innerHTML = html;
    await vi.waitFor(() => {
      doc.querySelectorAll('a')[1].dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      expect(shell.callsOf('shell:open_url').map((c) => c.args)).toEqual([{ url: 'https://example.org/' }]);
    });
    doc.querySelector('a')!.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    expect(await screen.findByRole('alertdialog', { name: 'This link opens bit.ly' })).toBeTruthy();
  });
});
