import { defineConfig } from 'vitest/config';

// The browser tests run against the built page (MOVRA_PAGE_DIR), one file at a time.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
