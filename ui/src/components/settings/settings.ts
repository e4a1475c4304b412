// Fixed choices of the settings dialog.

import type { Lightness, Temperature } from '../../lib/stores/ui';
import type { AiTab } from '../onboarding/models.svelte';

/** The stored AI provider as a tab; anything else shows the Anthropic tab. */
export function aiTabOf(stored: string | undefined): AiTab {
  return stored === 'openrouter' || stored === 'custom' ? stored : 'anthropic';
}

export const kAnthropicModels: ReadonlyArray<{ id: string; key: string }> = [
  { id: 'claude-sonnet-5', key: 'settings.model_default' },
  { id: 'claude-opus-4-8', key: 'settings.model_opus' },
  { id: 'claude-haiku-4-5-20251001', key: 'settings.model_haiku' },
];

export const kOpenRouterSuggestions: ReadonlyArray<{ id: string; name: string }> = [
  { id: 'anthropic/claude-sonnet-5', name: 'Claude Sonnet 5' },
  { id: 'openai/gpt-5.6-luna', name: 'ChatGPT · GPT-5.6 Luna' },
  { id: 'google/gemini-3.5-flash', name: 'Gemini 3.5 Flash' },
  { id: 'x-ai/grok-4.5', name: 'Grok 4.5' },
  { id: 'deepseek/deepseek-v4-flash', name: 'DeepSeek V4 Flash' },
];

export const kWritingStyles = ['auto', 'formal', 'friendly', 'concise', 'sarcastic', 'enthusiastic'] as const;

/** At most this many catalogue models are offered under the OpenRouter input. */
export const kMaxOffered = 8;

/** The defaults of the settings the dialog shows, for keys without a stored value. */
export const kSettingDefaults: Record<string, string> = {
  ai_model: 'claude-sonnet-5',
  openrouter_model: 'anthropic/claude-sonnet-5',
  custom_base_url: '',
  custom_model: '',
  images_policy: 'block',
  notifications: 'on',
  group_threads: 'on',
  ai_user_name: '',
  ai_style: 'auto',
  ai_instructions: '',
  ai_style_profile: '',
};

export interface Swatch {
  bg: string;
  surface: string;
  text: string;
  accent: string;
  accentSoft: string;
  accentBorder: string;
  line: string;
  lineSoft: string;
}

/** The colours each theme preview is drawn with, whatever theme the window has. */
export const kSwatches: Record<`${Temperature}-${Lightness}`, Swatch> = {
  'cold-light': {
    bg: '#f7f7f6',
    surface: '#ffffff',
    text: '#17171b',
    accent: '#6b46f2',
    accentSoft: '#eae7fd',
    accentBorder: 'rgba(107,70,242,0.55)',
    line: 'rgba(17,17,20,0.16)',
    lineSoft: 'rgba(17,17,20,0.12)',
  },
  'warm-light': {
    bg: '#f1eee6',
    surface: '#fbfaf5',
    text: '#1c1712',
    accent: '#6d5296',
    accentSoft: '#ece5f2',
    accentBorder: 'rgba(109,82,150,0.55)',
    line: 'rgba(28,23,18,0.16)',
    lineSoft: 'rgba(28,23,18,0.12)',
  },
  'cold-dark': {
    bg: '#0d0d10',
    surface: '#141418',
    text: '#ececef',
    accent: '#8b6cf7',
    accentSoft: 'rgba(139,108,247,0.22)',
    accentBorder: 'rgba(139,108,247,0.6)',
    line: 'rgba(236,236,239,0.2)',
    lineSoft: 'rgba(236,236,239,0.14)',
  },
  'warm-dark': {
    bg: '#14110d',
    surface: '#1a1712',
    text: '#ece7dd',
    accent: '#a58fca',
    accentSoft: 'rgba(165,143,202,0.2)',
    accentBorder: 'rgba(165,143,202,0.6)',
    line: 'rgba(236,231,221,0.2)',
    lineSoft: 'rgba(236,231,221,0.14)',
  },
};
