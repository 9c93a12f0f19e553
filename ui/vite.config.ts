import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// One script bundle and one style sheet for the page; the four language catalogs, the
// development imitation of the backend and the views the first screen never shows (dialogs,
// Settings, the Today pane: src/root/views.ts) stay separate chunks that load only when asked
// for, so the script that runs before the window's first frame stays small.
// Every file name carries a content hash so the embedded copy can be cached forever.
export default defineConfig({
  plugins: [react()],
  // Plain ASCII output: a single character beyond Latin-1 would make the web view hold the
  // whole script as 16-bit text. (Regular expressions keep their characters as written, so
  // they spell any such character as an escape.)
  esbuild: { charset: 'ascii' },
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
    // The machine is shared with other builds; a few workers are plenty for these suites.
    maxWorkers: 4,
    // Whole-window renders on a loaded machine can take seconds; a test fails on what it
    // checks, not on how long the machine took.
    testTimeout: 30_000,
  },
});
