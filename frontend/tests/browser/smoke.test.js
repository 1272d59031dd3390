// Loads the built page in Debian's Chromium with the stand-in host and checks that it renders the
// stand-in application state and reacts to events.

import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import viteConfig from '../../vite.config.js';
import { haveBrowser, launchPage, pageDir, screenshotDir } from './chromium.js';
import { newStandInPage } from './standInHost.js';

const appState = {
  controlConnected: true,
  shareEnabled: true,
  shareOnline: true,
  shareRequiresPassword: false,
  shareId: '123456789',
  shareConfig: { networkAdapterId: '', j2534DeviceId: '', manualAccept: false, maxConnections: 8 },
  userLoggedIn: false,
  user: null,
  remoteOnlyOnline: false,
  incomingSessions: [
    { id: 's1', shareId: '987654321', deviceName: 'Lab bench PC', status: 'Connected' },
    { id: 's2', shareId: '555000111', deviceName: 'Workshop laptop', status: 'WaitingAccept' },
  ],
  outgoingSessions: [],
  iconUrl: '',
  version: '2.0.0',
};

describe.skipIf(!haveBrowser)('the page in Chromium', () => {
  let server;
  let context;
  let browser;

  beforeAll(async () => {
    browser = await launchPage();
    ({ server, context } = browser);
  });

  afterAll(async () => {
    await browser?.close();
  });

  it('renders the stand-in AppState and follows its events', async () => {
    const { page, problems } = await newStandInPage(context, {
      state: appState,
      settings: { language: '', theme: '', transportPolicy: 'auto' },
    });

    await page.goto(`${server.url}/index.html?systemLanguage=en-US`);
    await page.getByText('123 456 789').waitFor();
    expect(await page.locator('.version').textContent()).toBe('2.0.0');
    expect(await page.locator('.session .name').allInnerTexts()).toEqual(['987 654 321', '555 000 111']);
    expect(await page.locator('.session .status').allInnerTexts()).toEqual(['Connected', 'Waiting for confirmation']);
    expect(await page.locator('.session .status').evaluateAll((els) => els.map((e) => e.dataset.tone))).toEqual([
      'success',
      'progress',
    ]);
    expect(await page.locator('.footer .control').textContent()).toContain('Online');
    expect(await page.title()).toBe('Movra');
    // Settings with an empty theme make the page dark; the brand image stands in for the symbol.
    await page.waitForFunction(() => document.documentElement.dataset.movraTheme === 'dark');
    expect(await page.locator('.titlebar .symbol').evaluate((img) => img.complete && img.naturalWidth > 0)).toBe(true);

    await page.screenshot({ path: join(screenshotDir, 'page-smoke.png') });

    // An event is a signal to read the state again; an error event shows its (translated) text.
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.state = { ...host.state, controlConnected: false, controlError: 'ControlDisconnected' };
      host.emit('control:status');
      host.emit('app:error', '正在启动连接。');
    });
    await page.locator('.footer .control', { hasText: 'Offline' }).waitFor();
    expect(await page.locator('.footer .control').getAttribute('title')).toBe('The control server is unavailable.');
    expect(await page.locator('.content > [role="alert"]').textContent()).toBe('Starting the connection…');
    // An empty error event changes nothing.
    await page.evaluate(() => window.__standInHost.emit('app:error', ''));
    expect(await page.locator('.content > [role="alert"]').textContent()).toBe('Starting the connection…');
    const calls = await page.evaluate(() => window.__standInHost.calls());
    expect(calls.filter((m) => m.endsWith('.GetAppState'))).toHaveLength(2);
    expect(calls).toContain('movra/internal.WorkspaceService.PrepareJ2534Installation');
    // Offline because the server's certificate is refused: the footer says so itself.
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.state = { ...host.state, controlError: 'ControlCertificateUntrusted' };
      host.emit('control:status');
    });
    await page.locator('.footer .control', { hasText: 'not trusted' }).waitFor();
    expect((await page.locator('.footer .control').textContent()).trim()).toBe(
      "Offline: The control server's certificate is not trusted.",
    );

    // The window buttons reach the shell.
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.waitForFunction(() => window.__standInHost.calls().includes('shell:minimise'));

    // A Chinese system language gives the Chinese page.
    await page.goto(`${server.url}/index.html?systemLanguage=zh_TW`);
    await page.getByText('本机共享').waitFor();
    expect(await page.title()).toBe('墨拉');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('zh-CN');
    await page.screenshot({ path: join(screenshotDir, 'page-smoke-zh.png') });

    expect(problems).toEqual([]);
  });
});

describe('the built page', () => {
  // The bundler warns on every build about a chunk above its limit; the page keeps each under it.
  it('has no script above the chunk size limit', () => {
    const limit = viteConfig.build.chunkSizeWarningLimit * 1000;
    const assets = join(pageDir, 'assets');
    const scripts = readdirSync(assets).filter((name) => name.endsWith('.js'));
    expect(scripts).toContain('index.js');
    expect(scripts.filter((name) => statSync(join(assets, name)).size > limit)).toEqual([]);
  });
});
