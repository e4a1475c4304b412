// Whether the chosen AI provider has a key, and the "model is loading" hint of the AI views.

import { get, writable, type Readable } from 'svelte/store';
import { aiApi } from '../ipc/api';

export interface AiKeyState {
  keyPresent: boolean;
  checked: boolean;
  provider: string;
  anthropic: boolean;
  openrouter: boolean;
  custom: boolean;
}

const kInitial: AiKeyState = {
  keyPresent: false,
  checked: false,
  provider: 'anthropic',
  anthropic: false,
  openrouter: false,
  custom: false,
};

function createAiKeyStore() {
  const state = writable<AiKeyState>({ ...kInitial });
  return {
    subscribe: state.subscribe,
    /** Asks `ai_key_status`; a failure counts as no key. Either way the store is checked. */
    async refresh(): Promise<void> {
      try {
        const s = await aiApi.keyStatus();
        const keyPresent =
          s.provider === 'custom' ? s.custom : s.provider === 'openrouter' ? s.openrouter : s.anthropic;
        state.set({
          keyPresent,
          checked: true,
          provider: s.provider,
          anthropic: s.anthropic,
          openrouter: s.openrouter,
          custom: s.custom,
        });
      } catch {
        state.update((s) => ({ ...s, keyPresent: false, checked: true }));
      }
    },
    /** Back to the state before any refresh (tests). */
    reset(): void {
      state.set({ ...kInitial });
    },
  };
}

export const aiKeys = createAiKeyStore();

const kSlowAfterMs = 5000;

export interface SlowHint {
  slow: Readable<boolean>;
  /** Restarts the hint; only a custom endpoint (a local model may need to load) turns it on. */
  arm(): void;
  clear(): void;
}

/** A flag that turns on 5 s after `arm` when the provider is a custom endpoint. */
export function slowHint(): SlowHint {
  const slow = writable(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    slow.set(false);
  };
  return {
    slow: { subscribe: slow.subscribe },
    arm() {
      clear();
      if (get(aiKeys).provider !== 'custom') return;
      timer = setTimeout(() => {
        timer = null;
        slow.set(true);
      }, kSlowAfterMs);
    },
    clear,
  };
}
