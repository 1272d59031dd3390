// The frame, the remote tab and its dialogs in Chromium against the stand-in host; screenshots of
// the finished page in each language and theme, and an accessibility check.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SERVICE_NAME } from '../../src/bridge.js';
import appStateFixture from '../fixtures/app-state.json';
import sessionFixture from '../fixtures/session-info.json';
import statusesFixture from '../fixtures/remote-share-statuses.json';
import { haveBrowser, launchPage, screenshotDir } from './chromium.js';
import { newStandInPage } from './standInHost.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const user = { id: 'u1', username: 'Dana Workshop', email: 'dana@example.test', googleLinked: false };
const startedAt = new Date(Date.now() - (2 * 3600 + 5 * 60) * 1000).toISOString();
const live = { ...sessionFixture, id: 'o1', shareId: '333333333', connectedAt: startedAt };
const signedIn = {
  ...appStateFixture,
  userLoggedIn: true,
  user,
  outgoingSessions: [live],
};
const records = [
  { shareId: '111111111', name: 'Workshop bench' },
  { shareId: '222222222' },
  { shareId: '333333333', name: 'Diagnostics lab' },
];

describe.skipIf(!haveBrowser)('the workspace in Chromium', () => {
  let browser;

  beforeAll(async () => {
    browser = await launchPage();
  });

  afterAll(async () => {
    await browser?.close();
  });

  // A page over the stand-in host; `problems` collects page errors and console errors.
  async function open({ state = signedIn, language = 'en-US', theme = 'dark', results = {}, failures = {} } = {}) {
    const { page, problems } = await newStandInPage(browser.context, {
      state,
      settings: { language: '', theme, transportPolicy: 'auto' },
      results: {
        GetConnectionHistory: [],
        RefreshDevices: { networkAdapters: [], j2534Devices: [] },
        GetSavedRemoteConnectionRecords: records,
        GetRemoteShareStatuses: statusesFixture,
        Connect: null,
        Disconnect: null,
        RenameSavedRemoteConnection: null,
        RemoveSavedRemoteConnection: null,
        ...results,
      },
      failures,
    });
    await page.goto(`${browser.server.url}/index.html?systemLanguage=${language}`);
    await page.waitForFunction((t) => document.documentElement.dataset.movraTheme === t, theme);
    return { page, problems };
  }

  const calls = (page, short) => page.evaluate((m) => window.__standInHost.argsOf(m), short);

  it('refuses script the page did not load from its own files', async () => {
    const { page } = await open();
    const ran = await page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.append(script);
      await new Promise((resolve) => setTimeout(resolve, 50));
      return Boolean(window.__inlineRan);
    });
    expect(ran).toBe(false);
    await page.close();
  });

  it('has a title bar that drags the window, except from its buttons', async () => {
    const { page, problems } = await open();
    const bar = page.locator('.titlebar');
    expect(await bar.evaluate((el) => getComputedStyle(el).getPropertyValue('--movra-drag').trim())).toBe('drag');
    await page.locator('.titlebar .product').dispatchEvent('mousedown', { button: 0 });
    await page.getByRole('button', { name: 'Minimize' }).dispatchEvent('mousedown', { button: 0 });
    await page.waitForFunction(() => window.__standInHost.calls().includes('shell:beginDrag'));
    const drags = await page.evaluate(() => window.__standInHost.calls().filter((m) => m === 'shell:beginDrag'));
    expect(drags).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('names the title bar buttons in tips of its own, shown on hover, with no native tooltip', async () => {
    const { page, problems } = await open();
    const buttons = page.locator('.titlebar .icon-button');
    expect(await buttons.evaluateAll((els) => els.map((el) => [el.getAttribute('title'), el.dataset.tip, el.getAttribute('aria-label')]))).toEqual([
      [null, 'Settings', 'Settings'],
      [null, 'Minimize', 'Minimize'],
      [null, 'Close to system tray', 'Close to system tray'],
    ]);
    const tip = (el) => [getComputedStyle(el, '::after').content, getComputedStyle(el, '::after').visibility];
    const close = page.getByRole('button', { name: 'Close to system tray' });
    expect(await close.evaluate(tip)).toEqual(['"Close to system tray"', 'hidden']);
    await close.hover();
    await expect.poll(() => close.evaluate(tip)).toEqual(['"Close to system tray"', 'visible']);
    // The tip stays inside the window, under the rightmost button.
    const box = await close.evaluate((el) => {
      const after = getComputedStyle(el, '::after');
      return { right: el.getBoundingClientRect().right, width: document.documentElement.clientWidth, pos: after.position, r: after.right };
    });
    expect(box).toMatchObject({ pos: 'absolute', r: '0px' });
    expect(box.right).toBeLessThanOrEqual(box.width);
    expect(problems).toEqual([]);
    await page.close();
  });

  // At the smallest window in Russian: the footer link is whole, and each summary value keeps to
  // one line ("RELAY-Frankfurt" did break inside its column).
  it('keeps the footer link and the summary values whole at the smallest window', async () => {
    const { page, problems } = await open({ language: 'ru-RU', state: { ...signedIn, outgoingSessions: [{ ...live, relayName: 'Development relay' }] } });
    await page.setViewportSize({ width: 520, height: 540 });
    await page.getByRole('tab', { name: 'Удалённое подключение' }).click();
    await page.locator('.summary dd').first().waitFor();
    const link = await page.locator('.website').evaluate((el) => ({
      text: el.textContent,
      whole: el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().right <= document.documentElement.clientWidth,
    }));
    expect(link).toEqual({ text: 'movra.example', whole: true });
    const broken = await page.locator('.summary dt, .summary dd').evaluateAll((els) =>
      els
        .filter((el) => !el.querySelector('.address'))
        .filter((el) => el.getClientRects().length > 0)
        .filter((el) => {
          const style = getComputedStyle(el);
          const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.3;
          return el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().height > line * 1.5;
        })
        .map((el) => el.textContent.trim()),
    );
    expect(broken).toEqual([]);
    expect(await page.locator('.summary dd', { hasText: 'RELAY-Development relay' }).count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('moves between tabs by keyboard, with only the selected tab in the focus order', async () => {
    const { page, problems } = await open();
    const share = page.getByRole('tab', { name: 'Local sharing' });
    const remote = page.getByRole('tab', { name: 'Remote connection' });
    await share.focus();
    const steps = [
      ['ArrowRight', 'Remote connection'],
      ['ArrowLeft', 'Local sharing'],
      ['End', 'Remote connection'],
      ['ArrowRight', 'Local sharing'],
      ['End', 'Remote connection'],
      ['Home', 'Local sharing'],
    ];
    for (const [key, selected] of steps) {
      await page.keyboard.press(key);
      const focused = await page.evaluate(() => document.activeElement?.textContent.trim());
      expect([key, focused]).toEqual([key, selected]);
      expect(await page.getByRole('tab', { selected: true }).textContent()).toContain(selected);
    }
    expect([await share.getAttribute('tabindex'), await remote.getAttribute('tabindex')]).toEqual(['0', '-1']);
    expect(await page.locator('[data-panel="remote"]').isVisible()).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('groups the typed share ID, keeps the caret behind its digit, and refuses the own ID', async () => {
    const { page, problems } = await open();
    await page.getByRole('tab', { name: 'Remote connection' }).click();
    const field = page.getByRole('textbox', { name: 'Remote ShareID' });
    const connect = page.locator('.connect-form button');
    await field.pressSequentially('12a3456789012');
    expect(await field.inputValue()).toBe('123 456 789');
    // A digit typed after "12" lands behind "2" and the caret follows it.
    await field.fill('');
    await field.pressSequentially('12456');
    await field.evaluate((el) => el.setSelectionRange(2, 2));
    await page.keyboard.type('3');
    expect(await field.inputValue()).toBe('123 456');
    expect(await field.evaluate((el) => el.selectionStart)).toBe(3);
    await page.keyboard.type('9');
    expect(await field.inputValue()).toBe('123 945 6');
    expect(await field.evaluate((el) => el.selectionStart)).toBe(5);

    await field.fill('');
    await field.pressSequentially(appStateFixture.shareId);
    expect(await connect.isDisabled()).toBe(true);
    await page.getByText('Enter another device’s ShareID.').waitFor();
    await field.fill('');
    await field.pressSequentially('44444444');
    expect(await connect.isDisabled()).toBe(true);
    await page.keyboard.type('4');
    expect(await connect.isDisabled()).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('asks for a password, and again with the incorrect mark after a wrong one', async () => {
    const { page, problems } = await open({ failures: { Connect: 'SharePasswordRequired' } });
    await page.getByRole('tab', { name: 'Remote connection' }).click();
    await page.getByRole('textbox', { name: 'Remote ShareID' }).pressSequentially('444444444');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Enter the share password' });
    await dialog.waitFor();
    await dialog.getByText('ShareID 444 444 444 requires a password.').waitFor();
    const field = dialog.getByLabel('Share password');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await field.getAttribute('aria-invalid')).toBe('false');
    const submit = dialog.getByRole('button', { name: 'Connect' });
    expect(await submit.isDisabled()).toBe(true);

    await page.evaluate(() => (window.__standInHost.failures.Connect = 'InvalidSharePassword'));
    await field.pressSequentially('1234');
    await page.keyboard.press('Enter');
    await dialog.getByText('The password is incorrect. Try again.').waitFor();
    expect(await dialog.getByLabel('Share password').inputValue()).toBe('');
    expect(await calls(page, 'Connect')).toEqual([
      ['444444444', ''],
      ['444444444', '1234'],
    ]);
    // The first keystroke clears the mark; Escape closes the prompt.
    await dialog.getByLabel('Share password').press('5');
    expect(await dialog.getByText('The password is incorrect. Try again.').count()).toBe(0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('renames a saved record, refusing an invalid name, and shows a refused delete', async () => {
    const { page, problems } = await open({ failures: { RemoveSavedRemoteConnection: 'RemoteConnectionInUse' } });
    await page.getByRole('tab', { name: 'Remote connection' }).click();
    const row = page.locator('.session[data-key="111111111"]');
    await row.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    const dialog = page.getByRole('dialog', { name: 'Rename' });
    const field = dialog.getByLabel('Connection name');
    expect(await field.inputValue()).toBe('Workshop bench');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    await field.fill('x'.repeat(65));
    await dialog.getByText('Use up to 64 characters and omit control characters.').waitFor();
    expect(await dialog.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.results.GetSavedRemoteConnectionRecords = [
        { shareId: '111111111', name: 'Front bench' },
        ...host.results.GetSavedRemoteConnectionRecords.slice(1),
      ];
    });
    await field.fill('  Front bench ');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await calls(page, 'RenameSavedRemoteConnection')).toEqual([['111111111', 'Front bench']]);
    await row.locator('.name', { hasText: 'Front bench' }).waitFor();

    await page.locator('.session[data-key="222222222"]').getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const remove = page.getByRole('dialog', { name: 'Delete connection record' });
    await remove.getByText('Delete the connection record for “222 222 222”?').waitFor();
    expect(await remove.getByRole('button', { name: 'Cancel' }).evaluate((el) => el === document.activeElement)).toBe(
      true,
    );
    await remove.getByRole('button', { name: 'Delete' }).click();
    await remove.getByText('Disconnect before deleting this record.').waitFor();
    await page.keyboard.press('Escape');
    await remove.waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closes a row menu with Escape, returns the focus, and opens it upwards near the bottom', async () => {
    const many = Array.from({ length: 9 }, (_, i) => ({ shareId: `5${i}${'0'.repeat(7)}`, name: `Bench ${i + 1}` }));
    const { page, problems } = await open({ results: { GetSavedRemoteConnectionRecords: many } });
    await page.getByRole('tab', { name: 'Remote connection' }).click();
    const first = page.locator('.session[data-key="500000000"]').getByRole('button', { name: 'More actions' });
    await first.click();
    expect(await page.locator('.row-menu').evaluate((el) => el.classList.contains('up'))).toBe(false);
    await page.keyboard.press('Escape');
    expect(await page.locator('.row-menu').count()).toBe(0);
    expect(await first.evaluate((el) => el === document.activeElement)).toBe(true);
    // Make the list a box shorter than the content and open the last row's menu.
    const list = page.locator('[data-panel="remote"] .sessions-list');
    await list.evaluate((el) => (el.style.maxHeight = '300px'));
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await list.locator('.session').last().getByRole('button', { name: 'More actions' }).click();
    expect(await page.locator('.row-menu').evaluate((el) => el.classList.contains('up'))).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('labels, filters and counts the connections of both modes, and advances the duration', async () => {
    const incoming = [
      { id: 'i1', shareId: '', clientId: '', deviceId: '', status: 'WaitingAccept', manualAccept: true },
      { id: 'i2', shareId: '', clientId: 'client-7', deviceId: 'dev-1', status: 'Connected', connectedAt: startedAt },
      { id: 'i3', shareId: '', clientId: '', deviceId: 'dev-2', status: 'WaitingAccept', manualAccept: false },
    ];
    const { page, problems } = await open({ state: { ...signedIn, incomingSessions: incoming } });
    const share = page.locator('[data-panel="share"]');
    expect(await share.locator('.session .name').allInnerTexts()).toEqual(['Remote device', 'client-7', 'dev-2']);
    // Only the connected session counts; the two waiting ones do not.
    expect(await share.locator('.sessions-count').textContent()).toBe('1 connected');
    const buttons = await share.locator('.session').evaluateAll((items) =>
      items.map((item) => [...item.querySelectorAll('.session-line button')].map((b) => b.textContent.trim())),
    );
    expect(buttons).toEqual([['Accept', 'Decline'], ['Disconnect'], ['Disconnect']]);
    // Incoming summaries carry the five metrics without the resources.
    expect(await share.locator('.session[data-key="i2"] .summary dt').allInnerTexts()).toEqual([
      'Transport',
      'Latency',
      'Sent',
      'Received',
      'Connection duration',
    ]);

    await page.getByRole('tab', { name: 'Remote connection' }).click();
    const remote = page.locator('[data-panel="remote"]');
    const unnamed = remote.locator('.session[data-key="222222222"] .name');
    expect([await unnamed.textContent(), await unnamed.getAttribute('title')]).toEqual(['222 222 222', null]);
    const named = remote.locator('.session[data-key="111111111"] .name');
    expect([await named.textContent(), await named.getAttribute('title')]).toEqual(['Workshop bench', '111 111 111']);
    expect(await remote.locator('.share-dot').evaluateAll((dots) => dots.map((d) => d.dataset.share))).toEqual([
      'enabled',
      'disabled',
    ]);
    // The saved share reported offline cannot be connected; its neighbour can.
    expect(await remote.locator('.session[data-key="222222222"] button.primary').isDisabled()).toBe(true);
    expect(await remote.locator('.session[data-key="111111111"] button.primary').isDisabled()).toBe(false);

    // The live session's card shows the sharing PC's address and the one leased to this PC.
    expect(await remote.locator('.session[data-key="333333333"] .resources .address').allInnerTexts()).toEqual([
      '192.0.2.10',
      'Your address 192.0.2.254/24',
    ]);

    const duration = remote.locator('.session[data-key="333333333"] .metrics div').last().locator('dd');
    const before = await duration.textContent();
    await page.waitForFunction((text) => {
      const cells = document.querySelectorAll('[data-key="333333333"] .metrics dd');
      return cells[cells.length - 1].textContent !== text;
    }, before);

    // The filter keeps connected rows and rows reported online; with none left the list says so.
    await page.evaluate((service) => {
      const host = window.__standInHost;
      host.methods[`${service}.SetRemoteOnlyOnline`] = (_, enabled) => {
        host.state = { ...host.state, remoteOnlyOnline: enabled };
        return null;
      };
    }, SERVICE_NAME);
    await remote.getByLabel('Show online only').check();
    await page.waitForFunction(() => window.__standInHost.argsOf('SetRemoteOnlyOnline').length === 1);
    expect(await remote.locator('.session').evaluateAll((items) => items.map((i) => i.dataset.key))).toEqual([
      '111111111',
      '333333333',
    ]);
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.state = { ...host.state, remoteOnlyOnline: true, outgoingSessions: [] };
      host.results.GetRemoteShareStatuses = { enabled: {}, online: {} };
      host.emit('session:updated');
    });
    await remote.getByText('No online devices').waitFor({ timeout: 20_000 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('has no serious accessibility violations on either tab, light or dark', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, problems } = await open({ theme });
      await page.evaluate(axeSource);
      for (const tab of ['Local sharing', 'Remote connection']) {
        await page.getByRole('tab', { name: tab }).click();
        await page.locator('.session[data-key="333333333"] .summary').waitFor({ state: tab === 'Local sharing' ? 'hidden' : 'visible' });
        const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        const serious = result.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        expect([theme, tab, serious]).toEqual([theme, tab, []]);
      }
      expect(problems).toEqual([]);
      await page.close();
    }
  });

  it('writes a screenshot of the finished page in each language and theme', async () => {
    for (const language of ['zh-CN', 'en-US', 'ru-RU']) {
      for (const theme of ['light', 'dark']) {
        // A connected row, an unavailable one, and one whose connect just failed.
        const { page, problems } = await open({ language, theme, failures: { Connect: 'ShareOffline' } });
        await page.getByRole('tab').nth(1).click();
        await page.locator('.session[data-key="333333333"] .summary').waitFor();
        await page.locator('.session[data-key="111111111"] button.primary').click();
        await page.locator('.session[data-key="111111111"] .row-error').waitFor();
        expect(await page.evaluate(() => document.documentElement.lang)).toBe(language);
        await page.screenshot({ path: join(screenshotDir, `page-${language}-${theme}.png`) });
        expect(problems).toEqual([]);
        await page.close();
      }
    }
  });
});
