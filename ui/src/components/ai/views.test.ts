import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import AskDock from './AskDock.svelte';
import ChatView from './ChatView.svelte';
import RecapPanel from './RecapPanel.svelte';
import { setLocale } from '../../lib/i18n';
import { pushModal } from '../modal/layer';
import { applySessionEvent, newSession, type AiSession, type SessionEvent } from '../../lib/stores/ai';
import { aiKeys } from '../../lib/stores/aikeys';
import { FakeShell, settle } from '../../test/fake-shell';
import { button, roleText } from '../../test/queries';
import type { Citation } from '../../lib/ipc/types';

function sessionOf(kind: AiSession['kind'], ...events: SessionEvent[]): AiSession {
  const base = newSession(1, kind, {
    title: 'Invoice 7',
    message: { id: 7, folderId: 3, uidValidity: 1, uid: 7 },
    folderId: 3,
  });
  return events.reduce(applySessionEvent, base);
}

const cit = (index: number, subject: string, from = 'ann@x.io', gone = false): Citation => ({
  index,
  messageId: 10 + index,
  threadId: 1,
  folderId: 3,
  subject,
  from,
  uidValidity: 7,
  uid: 100 + index,
  gone,
});

async function useProvider(shell: FakeShell, provider: string) {
  shell.answer('ai_key_status', { ok: { provider, anthropic: true, openrouter: false, custom: true } });
  await aiKeys.refresh();
}

describe('AI views', () => {
  let shell: FakeShell;
  beforeAll(() => setLocale('en'));
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    aiKeys.reset();
    shell.uninstall();
  });

  describe('AskDock', () => {
    function dock(view: 'dock' | 'full' | 'window', session = sessionOf('ask')) {
      const cb = { onsend: vi.fn(), onclose: vi.fn(), onpopout: vi.fn(), ontoggleexpand: vi.fn(), onreturn: vi.fn() };
      const r = render(AskDock, { view, session, ...cb });
      return { ...r, cb };
    }

    it.each([
      ['dock', { key: 'Escape' }, 'onclose'],
      ['dock', { key: 'e', ctrlKey: true }, 'ontoggleexpand'],
      ['dock', { key: 'E', ctrlKey: true, shiftKey: true }, 'onpopout'],
      ['full', { key: 'Escape' }, 'ontoggleexpand'],
      ['full', { key: 'e', metaKey: true }, 'ontoggleexpand'],
      ['window', { key: 'E', ctrlKey: true, shiftKey: true }, 'onreturn'],
      ['window', { key: 'Escape' }, null],
      ['window', { key: 'e', ctrlKey: true }, null],
    ] as const)('in the %s view %o calls %s', async (view, init, expected) => {
      const { cb } = dock(view);
      const ev = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      window.dispatchEvent(ev);
      const called = Object.entries(cb)
        .filter(([, f]) => f.mock.calls.length > 0)
        .map(([k]) => k);
      expect(called).toEqual(expected ? [expected] : []);
      expect(ev.defaultPrevented).toBe(expected !== null);
    });

    it('leaves keys alone while a dialog is open or an overlay took them', () => {
      const { cb } = dock('dock');
      const closeModal = pushModal(document.body.appendChild(document.createElement('div')));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
      closeModal();
      const taken = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
      taken.preventDefault();
      window.dispatchEvent(taken);
      expect(cb.onclose).not.toHaveBeenCalled();
    });

    it('shows the turns, the running step and the waiting text, and sends trimmed questions', async () => {
      const session = sessionOf(
        'ask',
        { type: 'user', content: 'Who sent it?' },
        { type: 'answer', content: 'It was **Ann**.', citations: [] },
        { type: 'user', content: 'Is the link safe?' },
        { type: 'toolCall', id: 't', kind: 'fetch', arg: 'pay.example.com' },
      );
      const { container, cb } = dock('dock', session);
      expect(container.querySelector('.ai-dock')!.className).not.toContain('fill');
      expect(screen.getByText('Who sent it?')).toBeTruthy();
      expect(container.querySelector('.md-body strong')!.textContent).toBe('Ann');
      expect(container.querySelector('.step')!.textContent).toMatch(/Read pay\.example\.com\s*…/);
      expect(screen.getByText('Thinking…')).toBeTruthy();
      const input = screen.getByPlaceholderText('Ask a follow-up…') as HTMLInputElement;
      expect(input.disabled).toBe(true);
      expect(button('Summarize').disabled).toBe(true);
      expect(cb.onsend).not.toHaveBeenCalled();
    });

    it('offers the failed question again and the phishing check for a flagged message', async () => {
      const session = {
        ...sessionOf('ask', { type: 'user', content: 'Why?' }, { type: 'fail', why: 'No key.' }),
        flagged: true,
      };
      const { cb } = dock('full', session);
      expect(roleText('alert')).toContain('No key.');
      const input = screen.getByPlaceholderText('Ask about this email…') as HTMLInputElement;
      await settle();
      expect(input.value).toBe('Why?');
      await fireEvent.input(input, { target: { value: '  Why now?  ' } });
      await fireEvent.submit(input.form!);
      await fireEvent.click(button('Check for phishing'));
      expect(cb.onsend.mock.calls.map((c) => c[0])).toEqual(['Why now?', expect.stringMatching(/phishing/i)]);
      expect(input.value).toBe('');
    });

    it('keeps the answer streamed before a failure above the error', () => {
      const failed = sessionOf(
        'ask',
        { type: 'user', content: 'Why?' },
        { type: 'delta', text: 'Because **the invoice**' },
        { type: 'fail', why: 'the AI service sent an answer larger than 16 MiB' },
      );
      const { container } = dock('full', failed);
      expect(container.querySelector('.answer.error strong')!.textContent).toBe('the invoice');
      expect(roleText('alert')).toBe('the AI service sent an answer larger than 16 MiB');
    });

    it('marks the thread as overflowing only while what it holds overflows it, and follows its end', async () => {
      // jsdom lays nothing out: the thread shows up to 360 px of what it holds.
      let held = 100;
      let session = sessionOf('ask', { type: 'user', content: 'Why?' });
      const { rerender, container } = dock('dock', session);
      const thread = container.querySelector<HTMLElement>('.thread')!;
      Object.defineProperties(thread, {
        scrollHeight: { get: () => held },
        clientHeight: { get: () => Math.min(held, 360) },
      });
      const steps: [SessionEvent, number, boolean][] = [
        [{ type: 'delta', text: 'Because' }, 100, false],
        [{ type: 'delta', text: ' of the invoice' }, 900, true],
        [{ type: 'delta', text: ' of March.' }, 1200, true],
        [{ type: 'answer', content: 'Because of the invoice of March.', citations: [] }, 1200, true],
        [{ type: 'user', content: 'And?' }, 200, false],
      ];
      for (const [ev, height, overflowing] of steps) {
        held = height;
        session = applySessionEvent(session, ev);
        await rerender({ session });
        await settle();
        expect(thread.classList.contains('overflowing'), `${ev.type} at ${height} px`).toBe(overflowing);
        if (overflowing) expect(thread.scrollTop).toBe(height);
      }
    });

    it.each([
      ['custom', 'The model is loading…'],
      ['anthropic', 'Thinking…'],
    ])('with the %s provider a silent model shows "%s" after 5 s', async (provider, text) => {
      await useProvider(shell, provider);
      vi.useFakeTimers();
      const session = sessionOf('ask', { type: 'user', content: 'q' });
      const { rerender } = dock('dock', session);
      expect(screen.getByText('Thinking…')).toBeTruthy();
      await vi.advanceTimersByTimeAsync(5000);
      expect(screen.getByText(text)).toBeTruthy();
      await rerender({ session: applySessionEvent(session, { type: 'delta', text: 'Hi' }) });
      expect(screen.queryByText('The model is loading…')).toBeNull();
    });
  });

  describe('ChatView', () => {
    it('a citation that is no longer its message reads as gone and opens nothing', async () => {
      const oncitation = vi.fn();
      const session = sessionOf(
        'chat',
        { type: 'user', content: 'Rent?' },
        { type: 'answer', content: 'See [1], [2].', citations: [cit(1, '', '', true), cit(2, 'Rent for March')] },
      );
      // Removed since the answer, its row id taken by another message: the native side opens nothing.
      shell.answer('ai_citation', { ok: null });
      render(ChatView, { session, onsend: vi.fn(), oncitation });
      const gone = button(/this message is no longer here/);
      expect((gone as HTMLButtonElement).disabled).toBe(true);

      await fireEvent.click(button(/Rent for March/));
      await settle();
      expect(shell.callsOf('ai_citation')).toHaveLength(1);
      expect(oncitation).not.toHaveBeenCalled();
      expect(screen.queryByText('Rent for March')).toBeNull();
      expect(screen.getAllByText('this message is no longer here')).toHaveLength(2);
    });

    it('shows sources, step results and the answer streaming in', async () => {
      const oncitation = vi.fn();
      const session = sessionOf(
        'chat',
        { type: 'user', content: 'Invoices?' },
        { type: 'answer', content: 'Two.', citations: [cit(1, 'March invoice'), cit(2, '', 'bob@x.io')] },
        { type: 'user', content: 'Newest?' },
        { type: 'toolCall', id: 'a', kind: 'search', arg: 'invoice' },
        { type: 'toolDone', id: 'a', count: 3 },
        { type: 'toolCall', id: 'b', kind: 'read', arg: 'March invoice' },
        { type: 'toolDone', id: 'b', count: null },
        { type: 'delta', text: 'The March one' },
      );
      // The native side opens a citation in its message's conversation as it is now.
      shell.answer('ai_citation', (args) => ({ ok: { ...(args.citation as Citation), threadId: 5 } }));
      const { container } = render(ChatView, { session, onsend: vi.fn(), oncitation });
      expect([...container.querySelectorAll('.step')].map((s) => s.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
        '🔍 Searched: invoice 3 emails',
        '📧 Read “March invoice” ✓',
      ]);
      expect(container.querySelector('.sources .head')!.textContent).toBe('Sources · 2');
      await fireEvent.click(button(/bob@x\.io/));
      await settle();
      expect(shell.callsOf('ai_citation').map((c) => c.args)).toEqual([{ citation: cit(2, '', 'bob@x.io') }]);
      expect(oncitation).toHaveBeenCalledWith({ ...cit(2, '', 'bob@x.io'), threadId: 5 });
      expect(screen.getByText('The March one')).toBeTruthy();
      expect(container.querySelector('kbd')?.textContent).toBeTruthy();
    });
  });

  describe('RecapPanel', () => {
    const props = () => ({ onsend: vi.fn(), oncitation: vi.fn(), onclose: vi.fn(), onpopout: vi.fn() });

    it('reads the unread mail with progress, then shows the recap with its follow-up input', async () => {
      const reading = sessionOf('recap', { type: 'start' }, { type: 'progress', current: 2, total: 9 });
      const { rerender, container } = render(RecapPanel, { session: reading, ...props() });
      expect(roleText('status')).toContain('Reading your unread mail… 2/9');
      expect(screen.queryByPlaceholderText('Ask a follow-up…')).toBeNull();

      const streaming = applySessionEvent(reading, { type: 'delta', text: 'Three things' });
      await rerender({ session: streaming });
      expect(container.querySelector('.paper')!.textContent).toContain('Three things');
      expect(screen.queryByPlaceholderText('Ask a follow-up…')).toBeNull();

      const done = [
        {
          type: 'recap',
          seed: 'Catch me up on my inbox.',
          content: 'Three **things**',
          citations: [cit(1, 'a'), cit(2, 'b')],
        },
        { type: 'marked', n: 2 },
      ].reduce((s, e) => applySessionEvent(s, e as SessionEvent), streaming);
      await rerender({ session: done });
      expect(container.querySelector('.eyebrow')!.textContent).toBe('// Today · 2 unread digested //');
      expect(container.querySelector('.marked')!.textContent).toContain('2 emails marked as read');
      expect(screen.getByPlaceholderText('Ask a follow-up…')).toBeTruthy();
      expect(screen.queryByText('Catch me up on my inbox.')).toBeNull();
    });

    it('shows a failure before the recap arrived, below what had been written of it', () => {
      const failed = sessionOf('recap', { type: 'start' }, { type: 'fail', why: 'Provider down' });
      const { unmount } = render(RecapPanel, { session: failed, ...props() });
      expect(roleText('alert')).toBe('Provider down');
      expect(screen.queryByPlaceholderText('Ask a follow-up…')).toBeNull();
      unmount();
      const cut = sessionOf(
        'recap',
        { type: 'start' },
        { type: 'delta', text: 'Three invoices' },
        { type: 'fail', why: 'Provider down' },
      );
      const { container } = render(RecapPanel, { session: cut, ...props() });
      expect(container.querySelector('.paper')!.textContent).toContain('Three invoices');
      expect(roleText('alert')).toBe('Provider down');
    });
  });
});
