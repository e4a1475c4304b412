import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import Modal from './Modal.svelte';
import { modalOpen } from './layer';

const form = (name: string) =>
  createRawSnippet(() => ({
    render: () =>
      `<div><button id="${name}-first">First</button><input id="${name}-field" /><button id="${name}-last">Last</button></div>`,
  }));

function open(name = 'a', extra: Record<string, unknown> = {}) {
  const onclose = vi.fn();
  const view = render(Modal, { props: { width: '400px', onclose, children: form(name), ...extra } });
  return { onclose, view };
}

function key(key: string, init: KeyboardEventInit = {}): KeyboardEvent {
  const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
  (document.activeElement ?? window).dispatchEvent(ev);
  return ev;
}

const focused = () => document.activeElement?.id || document.activeElement?.getAttribute('role');

describe('modal layer', () => {
  afterEach(() => {
    cleanup();
    document.body.innerHTML = '';
  });

  it('is registered while mounted and hands the focus back when it goes', () => {
    const behind = document.body.appendChild(document.createElement('button'));
    behind.id = 'behind';
    behind.focus();
    const { view } = open();
    expect(modalOpen()).toBe(true);
    expect(focused()).toBe('dialog');
    view.unmount();
    expect(modalOpen()).toBe(false);
    expect(focused()).toBe('behind');
  });

  it('keeps Tab and Shift+Tab inside the panel and pulls stray focus back in', () => {
    const behind = document.body.appendChild(document.createElement('button'));
    open();
    document.getElementById('a-last')!.focus();
    expect(key('Tab').defaultPrevented).toBe(true);
    expect(focused()).toBe('a-first');
    key('Tab', { shiftKey: true });
    expect(focused()).toBe('a-last');
    // A Tab between two inner controls is the browser's own.
    document.getElementById('a-first')!.focus();
    expect(key('Tab').defaultPrevented).toBe(false);
    behind.focus();
    expect(document.querySelector('[role="dialog"]')!.contains(document.activeElement)).toBe(true);
  });

  it('closes on Escape only the newest of two stacked panels', () => {
    const lower = open('lower');
    const upper = open('upper');
    key('Escape');
    expect(upper.onclose).toHaveBeenCalledTimes(1);
    expect(lower.onclose).not.toHaveBeenCalled();
    upper.view.unmount();
    key('Escape');
    expect(lower.onclose).toHaveBeenCalledTimes(1);
  });

  it('closes on a press and release outside the panel, not on a drag that ends there', async () => {
    const { onclose } = open();
    const layer = document.querySelector<HTMLElement>('.modal-layer')!;
    const inner = document.getElementById('a-field')!;
    await fireEvent.pointerDown(inner);
    await fireEvent.pointerUp(layer);
    expect(onclose).not.toHaveBeenCalled();
    await fireEvent.pointerDown(layer);
    await fireEvent.pointerUp(layer);
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('bounds the panel by the window, scrolls its content and gives a titled dialog its heading and close button', async () => {
    const { onclose } = open('a', { title: 'Ask your mailbox', maxHeight: '88vh' });
    const panel = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(panel.getAttribute('aria-label')).toBe('Ask your mailbox');
    expect(panel.style.maxHeight).toBe('min(88vh, 100%)');
    expect(panel.classList.contains('form-controls')).toBe(true);
    // Everything the panel shows sits in its one scrolling area.
    expect(panel.children.length).toBe(1);
    const scroll = getComputedStyle(panel.firstElementChild!);
    expect([scroll.overflowY, scroll.minHeight, getComputedStyle(panel).overflow]).toEqual(['auto', '0', 'hidden']);
    expect(panel.firstElementChild!.querySelector('h2')?.textContent).toBe('Ask your mailbox');
    await fireEvent.click(panel.querySelector('button.x')!);
    expect(onclose).toHaveBeenCalledTimes(1);
  });
});
