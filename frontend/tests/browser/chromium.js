// Debian's Chromium for the browser tests, with a fresh profile of its own and the built page
// served on loopback.
//
// MOVRA_PAGE_DIR names the built page (default: dist/), MOVRA_CHROMIUM the browser (default:
// /usr/bin/chromium), MOVRA_SCREENSHOT_DIR where screenshots go (default: the page's parent folder).

import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { serveFolder } from './staticServer.js';

export const browserPath = process.env.MOVRA_CHROMIUM || '/usr/bin/chromium';
export const pageDir = resolve(process.env.MOVRA_PAGE_DIR || 'dist');
export const screenshotDir = process.env.MOVRA_SCREENSHOT_DIR || dirname(pageDir);
export const haveBrowser = existsSync(browserPath);

if (!haveBrowser) console.warn(`SKIPPED: ${browserPath} is missing; install Debian's chromium package`);

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts the page server and the browser; close() ends both and removes the profile.
export async function launchPage({ width = 760, height = 760 } = {}) {
  if (!existsSync(join(pageDir, 'index.html'))) throw new Error(`no built page in ${pageDir}`);
  const server = await serveFolder(pageDir);
  const profile = mkdtempSync(join(tmpdir(), 'movra-chromium-'));
  // A persistent context is how the browser gets a fresh --user-data-dir of our own.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: FLAGS,
    viewport: { width, height },
  });
  return {
    server,
    context,
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
