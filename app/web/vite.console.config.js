// The instructor console's page: a second entry on the same libraries, built into its own three
// files (console.html, assets/console.js, assets/console.css), which korvel-console embeds.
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
    rolldownOptions: {
      input: 'console.html',
      output: {
        entryFileNames: 'assets/console.js',
        chunkFileNames: 'assets/console.js',
        assetFileNames: 'assets/console[extname]',
        codeSplitting: false,
      },
    },
  },
});
