// Lint rules for the front end: ESLint's and typescript-eslint's recommended sets, the Svelte
// plugin's recommended set, with the rules that Prettier's formatting decides switched off.
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import ts from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

export default defineConfig(
  { ignores: ['dist/'] },
  js.configs.recommended,
  ts.configs.recommended,
  svelte.configs.recommended,
  svelte.configs.prettier,
  { languageOptions: { globals: globals.browser } },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: ts.parser, extraFileExtensions: ['.svelte'], svelteConfig } },
  },
  {
    rules: {
      // Reactive collections here are replaced whole under $state.raw, and plain Map and Set hold
      // bookkeeping that must not be reactive (a read inside an effect would make it a dependency);
      // the rule also flags every temporary Set in a function. SvelteMap/SvelteSet would change
      // what re-runs, not fix a fault.
      'svelte/prefer-svelte-reactivity': 'off',
      // Svelte drops the spaces at the edges of a block's text ({#if x} · {/if} renders "·"); a
      // string in braces ({' · '}) is how the templates keep them, which this rule calls useless.
      'svelte/no-useless-mustaches': 'off',
    },
  },
  // Build and tool configuration runs in Node.
  { files: ['*.config.{js,ts}'], languageOptions: { globals: globals.node } },
);
