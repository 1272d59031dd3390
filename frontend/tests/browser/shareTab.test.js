// The share tab and its share dialog in Chromium against the stand-in host: the blocked line, the
// dialog's password rules and copy, a failed and a successful start, the incoming actions, and
// screenshots in each language and theme.

import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import appStateFixture from '../fixtures/app-state.json';
import deviceListFixture from '../fixtures/device-lists.json';
import sessionFixture from '../fixtures/session-info.json';
import { haveBrowser, launchPage, screenshotDir } from './chromium.js';
import { newStandInPage } from './standInHost.js';

// The host reports adapter status in its own (Chinese) words; the page translates them.
const deviceLists = {
  ...deviceListFixture,
  networkAdapters: deviceListFixture.networkAdapters.map((a) => ({ ...a, ipv4: ['192.0.2.10/24'], status: '已连接' })),
};
const ADAPTER = deviceLists.networkAdapters[0].guid;
const idle = { ...appStateFixture, shareId: '482913057', shareEnabled: false, shareOnline: false, controlConnected: true, incomingSessions: [] };
const waiting = { ...sessionFixture, id: 'in-1', shareId: '305118742', status: 'WaitingAccept', manualAccept: true, peerName: 'Bench PC' };

describe.skipIf(!haveBrowser)('the share tab in Chromium', () => {
  let browser;

  beforeAll(async () => {
    browser = await launchPage();
  });

  afterAll(async () => {
    await browser?.close();
  });

  async function open({ state = idle, language = 'en-US', theme = 'dark', results = {}, failures = {} } = {}) {
    const { page, problems } = await newStandInPage(browser.context, {
      state,
      settings: { language: '', theme, transportPolicy: 'auto', manualAccept: true, maxConnections: 2 },
      results: {
        RefreshDevices: deviceLists,
        GetSharePreference: { requiresPassword: true, password: '12ab' },
        StartShare: null,
        StopShare: null,
        CopyShareID: null,
        RespondToConnection: null,
        Disconnect: null,
        'shell:setClipboard': null,
        ...results,
      },
      failures,
    });
    await page.evaluate(() => {}).catch(() => {});
    await page.goto(`${browser.server.url}/index.html?systemLanguage=${language}`);
    await page.waitForFunction((t) => document.documentElement.dataset.movraTheme === t, theme);
    await page.evaluate(() => {
      window.__standInHost.methods['shell:setClipboard'] = (value) => {
        window.__standInHost.clipboard = value;
        return null;
      };
    });
    return { page, problems };
  }

  const argsOf = (page, short) => page.evaluate((m) => window.__standInHost.argsOf(m), short);

  it('blocks starting with the control link down, the button still reading "Start sharing"', async () => {
    const { page, problems } = await open({ state: { ...idle, controlConnected: false } });
    await expect.poll(() => page.locator('.share-blocked').textContent()).toBe('The control server is unavailable.');
    expect(await page.locator('.share-action').isDisabled()).toBe(true);
    expect(await page.locator('.share-action').textContent()).toContain('Start sharing');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('reports the service unavailable after a failed first state read, with Start refused', async () => {
    const { page, problems } = await open({ failures: { GetAppState: 'ControlDisconnected' } });
    await page.locator('select[name="adapter"]').selectOption(ADAPTER);
    await expect.poll(() => page.locator('.share-blocked').textContent()).toBe('The control server is unavailable.');
    expect(await page.locator('.share-action').isDisabled()).toBe(true);
    expect(await page.locator('.content > .alert').textContent()).toBe('The control server is unavailable.');
    expect(problems).toEqual([]);
    await page.close();
  });

  // The requester's ID is what the user decides on: it never shrinks, whatever the language and
  // window size; the buttons wrap below it instead.
  it.each(['ru-RU', 'en-US', 'zh-CN'])('shows the whole ID of a waiting request at the smallest window in %s', async (language) => {
    const { page, problems } = await open({ state: { ...idle, incomingSessions: [waiting] }, language });
    await page.setViewportSize({ width: 520, height: 540 });
    const row = page.locator('.session').first();
    await row.getByRole('button', { name: /./ }).first().waitFor();
    const fit = await row.evaluate((li) => {
      const name = li.querySelector('.name');
      const box = li.getBoundingClientRect();
      const inside = [...li.querySelectorAll('button, .status, .name')].every((el) => {
        const r = el.getBoundingClientRect();
        return r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
      });
      return { text: name.textContent, clipped: name.scrollWidth > name.clientWidth, inside };
    });
    expect(fit).toEqual({ text: '305 118 742', clipped: false, inside: true });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opens the dialog with a fresh six-digit password, refuses bad ones, copies, and closes by Escape', async () => {
    const { page, problems } = await open();
    const adapter = page.locator('select[name="adapter"]');
    await adapter.selectOption(ADAPTER);
    expect(await adapter.locator('option:checked').textContent()).toBe('Ethernet 2 · 192.0.2.10 · Connected');
    await page.locator('.share-action').click();
    const dialog = page.getByRole('dialog', { name: 'Start sharing' });
    await dialog.waitFor();
    const field = dialog.getByLabel('Connection password');
    const first = await field.inputValue();
    expect(first).toMatch(/^[0-9]{6}$/);
    expect(await page.evaluate(() => document.activeElement?.value)).toBe('password');
    await field.fill('12a');
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    await expect.poll(() => dialog.textContent()).toContain('Use exactly six digits (0–9).');
    const confirm = dialog.locator('button[type="submit"]');
    expect(await confirm.isDisabled()).toBe(true);
    await dialog.getByRole('button', { name: 'Random password' }).click();
    const drawn = await field.inputValue();
    expect(drawn).toMatch(/^[0-9]{6}$/);
    await dialog.getByRole('button', { name: 'Copy password' }).click();
    await dialog.getByRole('button', { name: 'Copied' }).waitFor();
    expect(await page.evaluate(() => window.__standInHost.clipboard)).toBe(drawn);
    await field.fill('000123');
    await dialog.getByRole('button', { name: 'Copy password' }).waitFor();
    await dialog.getByLabel('Passwordless connection').check();
    expect(await dialog.getByLabel('Connection password').count()).toBe(0);
    await dialog.getByLabel('Password-protected connection').check();
    expect(await field.inputValue()).toBe('000123');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.classList.contains('share-action'))).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the dialog open with the error of a failed start, then starts passwordless and closes', async () => {
    const { page, problems } = await open({ failures: { StartShare: 'ShareAlreadyEnabled' } });
    await page.locator('select[name="j2534"]').selectOption('bench-vci');
    await page.locator('.share-action').click();
    const dialog = page.getByRole('dialog', { name: 'Start sharing' });
    await dialog.getByLabel('Passwordless connection').check();
    await dialog.locator('button[type="submit"]').click();
    await dialog.getByText('Local sharing is already running.').waitFor();
    expect(await page.locator('.share-form .field-error').count()).toBe(0);
    await page.evaluate(() => {
      const host = window.__standInHost;
      delete host.failures.StartShare;
      host.methods['movra/internal.WorkspaceService.StartShare'] = () => {
        host.state = { ...host.state, shareEnabled: true, shareOnline: true, shareRequiresPassword: false, shareConfig: { networkAdapterId: '', j2534DeviceId: 'bench-vci' } };
        return null;
      };
    });
    await dialog.locator('button[type="submit"]').click();
    await dialog.waitFor({ state: 'detached' });
    expect(await argsOf(page, 'StartShare')).toEqual([
      [{ networkAdapterId: '', j2534DeviceId: 'bench-vci', password: '', manualAccept: true, maxConnections: 2 }],
      [{ networkAdapterId: '', j2534DeviceId: 'bench-vci', password: '', manualAccept: true, maxConnections: 2 }],
    ]);
    await expect.poll(() => page.locator('.share-action').textContent()).toContain('Stop sharing');
    expect(await page.locator('[data-password-line]').textContent()).toBe('Passwordless connection');
    expect(await page.locator('select[name="j2534"]').isDisabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('switches to the share tab for a new request and answers it with the row locked meanwhile', async () => {
    const { page, problems } = await open();
    await page.getByRole('tab', { name: 'Remote connection' }).click();
    await page.evaluate((session) => {
      const host = window.__standInHost;
      host.state = { ...host.state, incomingSessions: [session] };
      host.emit('share:request');
    }, waiting);
    await expect.poll(() => page.getByRole('tab', { selected: true }).textContent()).toContain('Local sharing');
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.methods['movra/internal.WorkspaceService.RespondToConnection'] = () =>
        new Promise(() => {}); // never answered: the row stays locked
    });
    const accept = page.getByRole('button', { name: 'Accept' });
    await accept.click();
    await expect.poll(() => accept.isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Decline' }).isDisabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows a failed decline in the page alert line', async () => {
    const { page, problems } = await open({ state: { ...idle, incomingSessions: [waiting] }, failures: { RespondToConnection: 'SessionExpired' } });
    await page.getByRole('button', { name: 'Decline' }).click();
    await expect.poll(async () => (await page.locator('.content > .alert').textContent()) ?? '').not.toBe('');
    expect(await argsOf(page, 'RespondToConnection')).toEqual([['in-1', false]]);
    expect(await page.getByRole('button', { name: 'Decline' }).isDisabled()).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('writes screenshots of the share tab and the share dialog in each language and theme', async () => {
    const sharing = { ...idle, shareEnabled: true, shareOnline: true, shareRequiresPassword: true, sharePassword: '583016', shareConfig: { networkAdapterId: ADAPTER, j2534DeviceId: 'bench-vci' }, incomingSessions: [waiting] };
    for (const language of ['zh-CN', 'en-US', 'ru-RU']) {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open({ state: sharing, language, theme });
        await page.locator('[data-password-line]').waitFor();
        await page.locator('select[name="adapter"]').evaluate((el) => el.value !== '' || Promise.reject(new Error('no selection')));
        await page.screenshot({ path: join(screenshotDir, `share-tab-${language}-${theme}.png`) });
        await page.close();
        const second = await open({ language, theme });
        await second.page.locator('select[name="adapter"]').selectOption(ADAPTER);
        await second.page.locator('.share-action').click();
        await second.page.locator('dialog .share-password').waitFor();
        await second.page.screenshot({ path: join(screenshotDir, `share-dialog-${language}-${theme}.png`) });
        expect([...problems, ...second.problems]).toEqual([]);
        await second.page.close();
      }
    }
  });

  it('writes screenshots of a waiting request and of the unavailable service at both window sizes', async () => {
    const sharing = { ...idle, shareEnabled: true, shareOnline: true, shareRequiresPassword: true, sharePassword: '583016', shareConfig: { networkAdapterId: ADAPTER, j2534DeviceId: '' }, incomingSessions: [waiting] };
    for (const [width, height] of [[520, 540], [760, 760]]) {
      for (const language of ['zh-CN', 'en-US', 'ru-RU']) {
        for (const theme of ['light', 'dark']) {
          const size = `${width}x${height}`;
          const first = await open({ state: sharing, language, theme });
          await first.page.setViewportSize({ width, height });
          await first.page.locator('.session button.primary').waitFor();
          await first.page.screenshot({ path: join(screenshotDir, `share-waiting-${size}-${language}-${theme}.png`) });
          await first.page.close();
          const second = await open({ language, theme, failures: { GetAppState: 'ControlDisconnected' } });
          await second.page.setViewportSize({ width, height });
          await second.page.locator('.content > .alert').waitFor();
          await second.page.locator('select[name="adapter"]').selectOption(ADAPTER);
          await second.page.screenshot({ path: join(screenshotDir, `share-unavailable-${size}-${language}-${theme}.png`) });
          expect([...first.problems, ...second.problems]).toEqual([]);
          await second.page.close();
        }
      }
    }
  });
});
