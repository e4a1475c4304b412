/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The built page is embedded into the executable and served from the app scheme's root, so asset
// paths are absolute from "/". No source maps: they would only grow the executable.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    target: 'es2022',
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // Component tests render through jsdom, whose first queries in a file take seconds on a busy
    // machine; the default 5 s would fail them for load, not for a fault.
    testTimeout: 30_000,
    // The modal layer's own sheet is applied in tests: its scrolling is what they check.
    css: { include: [/components\/modal\/Modal\.svelte/] },
  },
});
