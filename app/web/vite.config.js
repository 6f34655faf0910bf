// The page is built into exactly three files with fixed names, which the program embeds:
// index.html, assets/index.js and assets/index.css. The output folder is given on the command
// line (`vite build --outDir DIR`), so that every build tree has its own.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  logLevel: 'warn',
  build: {
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        codeSplitting: false,
      },
    },
  },
});
