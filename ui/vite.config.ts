/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, transformWithEsbuild, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The scripts the native shell runs in its pages (src/pageScripts/<name>.ts, tests aside), each
// compiled on its own into page-scripts/<name>.js of the build: an IIFE that leaves the module's
// exports in the variable `tavrinPageScript`. The shell runs that text, then
// `return await tavrinPageScript.run(params)`, as the body of an async function (see
// src/shell/page_scripts.cc). No bundling: a page script imports nothing.
function pageScripts(): Plugin {
  const folder = fileURLToPath(new URL('./src/pageScripts/', import.meta.url));
  return {
    name: 'tavrin-page-scripts',
    apply: 'build',
    async generateBundle() {
      const names = readdirSync(folder).filter((f) => f.endsWith('.ts') && !f.endsWith('.test.ts'));
      for (const name of names) {
        const file = folder + name;
        const source = readFileSync(file, 'utf8');
        if (/^\s*import\s/m.test(source)) this.error(`${file}: a page script imports nothing`);
        const { code } = await transformWithEsbuild(source, file, {
          format: 'iife',
          globalName: 'tavrinPageScript',
          target: 'es2022',
          sourcemap: false,
        });
        this.emitFile({ type: 'asset', fileName: `page-scripts/${name.replace(/\.ts$/, '.js')}`, source: code });
      }
    },
  };
}

// The interface fonts the first frame draws with (the Arabic interface's weights and the Latin
// one) are asked for as the page's document is read, not once its first layout finds it needs
// them: drawn with a stand-in font first, the window would be laid out and painted again when
// each arrives, while it shows its first rows.
function preloadInterfaceFonts(): Plugin {
  const kFirstFrameFonts =
    /^assets\/(ibm-plex-sans-arabic-arabic-\d00-normal|hanken-grotesk-latin-wght-normal)-[\w-]+\.woff2$/;
  return {
    name: 'tavrin-preload-fonts',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const fonts = Object.keys(ctx.bundle ?? {})
          .filter((name) => kFirstFrameFonts.test(name))
          .sort();
        if (fonts.length === 0) throw new Error('no interface fonts in the build to preload');
        return fonts.map((name) => ({
          tag: 'link',
          attrs: { rel: 'preload', href: `/${name}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head' as const,
        }));
      },
    },
  };
}

// The built page is embedded into the executable and served from the app scheme's root, so asset
// paths are absolute from "/". No source maps: they would only grow the executable.
export default defineConfig({
  plugins: [svelte(), pageScripts(), preloadInterfaceFonts()],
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
