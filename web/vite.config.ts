import { defineConfig } from 'vitest/config';

// The bundler's own helpers (the module-preload polyfill now, the on-demand loader once the page
// loads chunks lazily) go into one chunk with a fixed stem, so that the page always has a runtime
// chunk beside its main module and the page template preloads it.
const RUNTIME_MODULES = ['vite/modulepreload-polyfill', 'vite/preload-helper'];

export default defineConfig({
  base: '/',
  publicDir: 'public',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsDir: 'assets',
    // Fonts and pictures stay files of their own: the page runs under a policy that would also
    // accept data URLs, but the web root keeps one file per asset.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks(id: string): string | undefined {
          return RUNTIME_MODULES.some((name) => id.includes(name)) ? 'runtime' : undefined;
        },
      },
    },
  },
  test: {
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'dist/**'],
    environment: 'node',
  },
});
