import { fileURLToPath } from 'node:url';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vite';
import { licenceNoticesPlugin } from './src/licenses/notices.js';

// The brand image is the program's own artwork, shared with the desktop side.
const artwork = fileURLToPath(new URL('../src/resources/artwork', import.meta.url));

export default defineConfig({
  plugins: [vue(), licenceNoticesPlugin()],
  // Relative addresses, so the page works wherever the shell or a test server mounts it.
  base: './',
  resolve: { alias: { '@artwork': artwork } },
  build: {
    // The build system passes --outDir inside its build tree.
    outDir: 'dist',
    emptyOutDir: true,
    // The licence notices' full texts are one chunk each, loaded when the About dialog shows
    // them; the largest is about half this.
    chunkSizeWarningLimit: 800,
    // Stable names: the program serves index.html with its script, style sheet and brand image
    // under assets/.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
    setupFiles: ['tests/unit/setup.js'],
    // CTest runs these beside the C++ suites; a loaded machine must not turn slowness into failures.
    testTimeout: 20_000,
  },
});
