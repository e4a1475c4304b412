import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import ChatRoot from './ChatRoot.svelte';
import { newSession, type AiSession } from '../lib/stores/ai';
import { FakeShell, settle } from '../test/fake-shell';
import { button } from '../test/queries';

const chat: AiSession = newSession(4, 'chat', {
  title: 'Invoices this month',
  turns: [
    { role: 'user', content: 'Invoices this month', citations: [] },
    {
      role: 'assistant',
      content: 'Two of them.',
      citations: [
        {
          index: 1,
          messageId: 9,
          threadId: 8,
          folderId: 3,
          subject: 'March',
          from: 'a',
          uidValidity: 1,
          uid: 4,
          gone: false,
        },
      ],
    },
  ],
  detached: true,
  open: false,
});

describe('AI chat window', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
    shell.answer('get_settings', { ok: { locale: 'en', theme: 'cold-dark' } });
    shell.answer('ai_key_status', { ok: { provider: 'anthropic', anthropic: true, openrouter: false, custom: false } });
  });
  afterEach(() => {
    cleanup();
    shell.uninstall();
  });

  const emitted = (event: string) =>
    shell
      .callsOf('shell:emit')
      .filter((c) => c.args.event === event)
      .map((c) => c.args.payload);

  it('asks for its session, shows the copy, follows events and sends questions back', async () => {
    const { container } = render(ChatRoot, { sessionId: 4 });
    await vi.waitFor(() => expect(emitted('ai-chat:from-window')).toEqual([{ id: 4, kind: 'ready' }]));
    expect(container.querySelector('.ai-chat')).toBeNull();
    expect(document.documentElement.dataset.theme).toBe('cold-dark');

    shell.push({ event: 'ai-chat:to-window', payload: { id: 5, sync: { ...chat, id: 5, title: 'other' } } });
    shell.push({ event: 'ai-chat:to-window', payload: { id: 4, sync: chat } });
    await settle();
    expect(screen.getByText('Two of them.')).toBeTruthy();
    expect(container.querySelector('.titlebar')!.textContent).toContain('Invoices this month');

    const input = screen.getByPlaceholderText('Ask a follow-up…');
    await fireEvent.input(input, { target: { value: 'And last month?' } });
    await fireEvent.submit((input as HTMLInputElement).form!);
    expect(emitted('ai-chat:from-window').at(-1)).toEqual({ id: 4, kind: 'ask', question: 'And last month?' });

    shell.push({ event: 'ai-chat:to-window', payload: { id: 4, ev: { type: 'user', content: 'And last month?' } } });
    shell.push({ event: 'ai-chat:to-window', payload: { id: 4, ev: { type: 'delta', text: 'None.' } } });
    await settle();
    expect(screen.getByText('None.')).toBeTruthy();

    // Opened where the native side says the message is now.
    shell.answer('ai_citation', (args) => ({ ok: { ...(args.citation as object), threadId: 12 } }));
    await fireEvent.click(button(/March/));
    await settle();
    expect(shell.callsOf('open_thread_in_main').map((c) => c.args)).toEqual([
      { folderId: 3, threadId: 12, messageId: 9 },
    ]);
  });

  it('closes its window on Escape', async () => {
    render(ChatRoot, { sessionId: 4 });
    await vi.waitFor(() => expect(emitted('ai-chat:from-window')).toHaveLength(1));
    shell.push({ event: 'ai-chat:to-window', payload: { id: 4, sync: { ...chat, kind: 'ask' } } });
    await settle();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await vi.waitFor(() => expect(shell.callsOf('shell:window_close')).toHaveLength(1));
  });
});
