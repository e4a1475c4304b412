// The models that an OpenAI-compatible endpoint offers, and the form of its base URL.

import { tick } from 'svelte';
import { aiApi } from '../../lib/ipc/api';
import type { ModelOption } from '../../lib/ipc/types';

/** The kinds of AI provider set up with the user's own key. */
export type AiTab = 'anthropic' | 'openrouter' | 'custom';

/** Trims, drops trailing slashes and appends "/v1" unless the address already ends with it. */
export function normalizeBaseUrl(url: string): string {
  const trimmed = url.trim().replace(/\/+$/, '');
  return trimmed.endsWith('/v1') ? trimmed : `${trimmed}/v1`;
}

/**
 * Puts the caret into the provider's first field (its key, or the custom endpoint's base URL) once
 * the tab chosen or the step shown has drawn it, before the page takes the next key: the user
 * types into it at once, and the shell hands on keys typed after the click only once its click ran.
 */
export function caretToProviderField(field: () => HTMLInputElement | undefined): void {
  void tick().then(() => field()?.focus());
}

/** Asks the endpoint at a base URL for its tool-capable models; only the latest question counts. */
export class ModelDetector {
  models = $state<ModelOption[]>([]);
  status = $state<'idle' | 'some' | 'none'>('idle');
  #asked = 0;

  async detect(url: string): Promise<void> {
    const mine = ++this.#asked;
    if (!url.trim()) {
      this.models = [];
      this.status = 'idle';
      return;
    }
    try {
      const found = (await aiApi.ollamaModels(url)) ?? [];
      if (mine !== this.#asked) return;
      this.models = found;
      this.status = found.length ? 'some' : 'none';
    } catch {
      if (mine !== this.#asked) return;
      this.models = [];
      this.status = 'idle';
    }
  }
}
