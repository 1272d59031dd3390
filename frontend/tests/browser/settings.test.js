// The settings view, its drivers panel and relay diagnostics, and the About dialog in Chromium
// against the stand-in host; screenshots of each in the three languages.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { SERVICE_NAME } from '../../src/bridge.js';
import appStateFixture from '../fixtures/app-state.json';
import sessionFixture from '../fixtures/session-info.json';
import { haveBrowser, launchPage, screenshotDir } from './chromium.js';
import { newStandInPage } from './standInHost.js';
import { SYMBOLS } from '../../src/symbols.js';
// Every field the form does not show differs from its default, so a save that loses one shows.
import settings from '../fixtures/settings.json';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const idle = { ...appStateFixture, shareEnabled: false, shareOnline: false, incomingSessions: [], outgoingSessions: [], userLoggedIn: false, version: '2.0.0' };
const dll = 'C:\\Program Files\\Movra\\Movra.dll';
const installed = [{ architecture: 'x64', installed: true, path: dll }];
const relays = [
  { nodeId: 'fra-1', name: 'Frankfurt', region: 'eu-central', protocol: 'quic', rtt: 23.46, jitter: 1.25, packetLoss: 0.012, reachable: true, samples: 10, measuredAt: '2026-03-05T14:07:00Z' },
  { nodeId: 'fra-1', name: 'Frankfurt', region: 'eu-central', protocol: 'tcp', rtt: 31, jitter: 4, packetLoss: 0, reachable: true, samples: 10, measuredAt: '2026-03-05T14:07:00Z' },
  { nodeId: 'sgp-2', name: '', region: 'ap-southeast', protocol: 'quic', rtt: 0, jitter: 0, packetLoss: 1, reachable: false, samples: 10, measuredAt: '0001-01-01T00:00:00Z' },
];

describe.skipIf(!haveBrowser)('the settings view in Chromium', () => {
  let browser;

  beforeAll(async () => {
    browser = await launchPage({ width: 760, height: 980 });
  });

  afterAll(async () => {
    await browser?.close();
  });

  async function open({ state = idle, language = 'en-US', theme = 'dark', record = {}, results = {}, failures = {}, delays = {} } = {}) {
    const { page, problems } = await newStandInPage(browser.context, {
      state,
      settings: { ...settings, theme, ...record },
      results: {
        RefreshDevices: { networkAdapters: [], j2534Devices: [] },
        GetJ2534Installation: installed,
        InstallJ2534: installed,
        UninstallJ2534: [{ architecture: 'x64', installed: false, path: '' }],
        GetRelayDiagnostics: relays,
        SaveSettings: null,
        ...results,
      },
      failures,
      delays,
    });
    await page.goto(`${browser.server.url}/index.html?systemLanguage=${language}`);
    await page.waitForFunction((t) => document.documentElement.dataset.movraTheme === t, theme || 'dark');
    await page.locator('.titlebar .icon-button').first().click();
    await page.locator('.settings-form').waitFor();
    return { page, problems };
  }

  const calls = (page, short) => page.evaluate((m) => window.__standInHost.argsOf(m), short);
  const section = (page, name) => page.locator(`[data-section="${name}"]`);

  it('saves the whole record as read, with only the edited fields changed, and applies the theme', async () => {
    const { page, problems } = await open();
    const form = page.locator('.settings-form');
    expect(await form.locator('select[name="transportPolicy"] option').evaluateAll((o) => o.map((x) => [x.value, x.textContent.trim()]))).toEqual([
      ['auto', 'Automatic'],
      ['p2p_only', 'P2P only'],
      ['relay_only', 'Relay only'],
    ]);
    await form.locator('select[name="transportPolicy"]').selectOption('p2p_only');
    await form.locator('select[name="theme"]').selectOption('light');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.settings').waitFor({ state: 'detached' });
    expect(await calls(page, 'SaveSettings')).toEqual([[{ ...settings, transportPolicy: 'p2p_only', theme: 'light' }]]);
    await page.waitForFunction(() => document.documentElement.dataset.movraTheme === 'light');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows a failed settings read in place of the form, with nothing to save', async () => {
    const { page, problems } = await newStandInPage(browser.context, { state: idle, settings });
    await page.goto(`${browser.server.url}/index.html?systemLanguage=en-US`);
    await page.waitForFunction(() => window.__standInHost.calls().some((m) => m.endsWith('.GetSettings')));
    // The page's own start-up read succeeded; the settings view's read fails.
    await page.evaluate((service) => {
      const host = window.__standInHost;
      delete host.methods[`${service}.GetSettings`];
      host.failures.GetSettings = 'InvalidSettings';
    }, SERVICE_NAME);
    await page.locator('.titlebar .icon-button').first().click();
    await page.locator('dialog .alert').getByText('Check the server address and the connection limit.').waitFor();
    expect(await page.locator('.settings-form').count()).toBe(0);
    expect(await calls(page, 'SaveSettings')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('is the page dialog with About and Close in its header, and keeps open while a save runs', async () => {
    const { page, problems } = await open({ delays: { SaveSettings: 800 } });
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    expect(await dialog.locator('.account-head button').allTextContents()).toEqual(['About', 'Close']);
    await dialog.locator('select[name="theme"]').selectOption('light');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByRole('button', { name: 'Loading…' }).waitFor();
    expect(await dialog.getByRole('button', { name: 'Close', exact: true }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(1);
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.documentElement.dataset.movraTheme === 'light');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows an empty theme and language as what the page applies, and sends no blanks', async () => {
    const { page, problems } = await open({ theme: '', record: { language: '' } });
    expect(await page.locator('select[name="theme"]').inputValue()).toBe('dark');
    expect(await page.locator('select[name="language"]').inputValue()).toBe('auto');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.settings').waitFor({ state: 'detached' });
    expect(await calls(page, 'SaveSettings')).toEqual([[{ ...settings, theme: 'dark', language: 'auto' }]]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['ControlDisconnected', 'The control server is unavailable.'],
    ['ControlRequestFailed (Unavailable)', 'The request could not be completed.'],
    ['SettingsSaveFailed', 'Could not save the settings on this device.'],
  ])('shows a save failing with %s by the page error rule', async (failure, shown) => {
    const { page, problems } = await open({ failures: { SaveSettings: failure } });
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('dialog .alert').getByText(shown, { exact: true }).waitFor();
    expect(await page.locator('.settings-form').count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('keeps the dialog open with the edits and the error when the save fails', async () => {
    const { page, problems } = await open({ failures: { SaveSettings: 'InvalidSettings' } });
    await page.locator('select[name="language"]').selectOption('ru-RU');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Check the server address and the connection limit.').waitFor();
    expect(await page.locator('select[name="language"]').inputValue()).toBe('ru-RU');
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en-US');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows the x64 installation, and locks the dialog while an install runs', async () => {
    const { page, problems } = await open({ delays: { InstallJ2534: 600 } });
    await section(page, 'drivers').locator('summary').click();
    const panel = page.locator('[data-panel="j2534"]');
    await panel.getByText('Installed', { exact: true }).waitFor();
    expect(await panel.locator('td').allTextContents()).toEqual(['x64', '04.04', 'Installed', dll]);
    await panel.getByRole('button', { name: 'Install or repair virtual J2534 device' }).click();
    await panel.getByRole('button', { name: 'Installing…' }).waitFor();
    expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Close', exact: true }).isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await page.locator('.settings').count()).toBe(1);
    await panel.getByRole('button', { name: 'Install or repair virtual J2534 device' }).waitFor();
    expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(false);
    expect(await calls(page, 'InstallJ2534')).toHaveLength(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['an outgoing session', { ...idle, userLoggedIn: true, user: { id: 'u1', username: 'dana' }, outgoingSessions: [sessionFixture] }],
    ['a share', { ...idle, shareEnabled: true, shareOnline: true }],
  ])('disables both driver actions and shows the hint while %s is active', async (_name, state) => {
    const { page, problems } = await open({ state, results: { GetConnectionHistory: [], GetSavedRemoteConnectionRecords: [], GetRemoteShareStatuses: { enabled: {} } } });
    await section(page, 'drivers').locator('summary').click();
    const panel = page.locator('[data-panel="j2534"]');
    await panel.getByText('Disconnect J2534 to install or uninstall the virtual device.').waitFor();
    expect(await panel.locator('.panel-actions button').evaluateAll((b) => b.map((x) => x.disabled))).toEqual([true, true]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['an answer without an x64 entry', { results: { GetJ2534Installation: [{ architecture: 'x86', installed: true, path: 'x' }] } }, 'Could not determine the x64 virtual device installation status.'],
    ['a failure without text', { failures: { GetJ2534Installation: '' } }, 'Could not read the virtual device installation status.'],
  ])('shows %s as the panel error', async (_name, options, shown) => {
    const { page, problems } = await open(options);
    await section(page, 'drivers').locator('summary').click();
    await page.locator('[data-panel="j2534"] .alert').getByText(shown).waitFor();
    expect(await page.locator('[data-panel="j2534"] .panel-actions button').nth(1).isDisabled()).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('loads the relay diagnostics when opened and again on a quality event while open', async () => {
    const { page, problems } = await open({ language: 'ru-RU' });
    expect(await calls(page, 'GetRelayDiagnostics')).toHaveLength(0);
    await section(page, 'diagnostics').locator('summary').click();
    const rows = section(page, 'diagnostics').locator('tbody tr');
    await rows.first().waitFor();
    const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
    expect(cells.map((row) => row.slice(0, 5))).toEqual([
      ['Frankfurteu-central · quic', 'Доступен', '23,5 ms', '1,3 ms', '1,2%'],
      ['Frankfurteu-central · tcp', 'Доступен', '31 ms', '4 ms', '0%'],
      ['sgp-2ap-southeast · quic', 'Недоступен', '—', '—', '100%'],
    ]);
    expect(cells[0][5]).toMatch(/2026/);
    expect(cells[2][5]).toBe('—');
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.results.GetRelayDiagnostics = [];
      host.emit('network:quality');
    });
    await section(page, 'diagnostics').getByText('Нет данных измерений ретрансляторов.').waitFor();
    // A reload over a shown table shows that it loads.
    await page.evaluate((rows) => {
      const host = window.__standInHost;
      host.results.GetRelayDiagnostics = rows;
      host.delays.GetRelayDiagnostics = 600;
    }, relays);
    await section(page, 'diagnostics').getByRole('button', { name: 'Обновить' }).click();
    await section(page, 'diagnostics').locator('tbody tr').first().waitFor();
    await section(page, 'diagnostics').getByRole('button', { name: 'Обновить' }).click();
    await section(page, 'diagnostics').getByText('Загрузка…').waitFor();
    await page.waitForFunction(() => !document.querySelector('[data-section="diagnostics"] button').disabled);
    expect(await section(page, 'diagnostics').getByText('Загрузка…').count()).toBe(0);
    await page.evaluate(() => (window.__standInHost.delays.GetRelayDiagnostics = 0));
    // Closed, the section ignores the event.
    await section(page, 'diagnostics').locator('summary').click();
    const before = (await calls(page, 'GetRelayDiagnostics')).length;
    await page.evaluate(() => window.__standInHost.emit('network:quality'));
    await page.waitForTimeout(200);
    expect((await calls(page, 'GetRelayDiagnostics')).length).toBe(before);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opens About with the notices, the first one selected and focused, and the source through the shell', async () => {
    const { page, problems } = await open();
    await page.getByRole('button', { name: 'About' }).click();
    const about = page.locator('.about');
    const select = about.locator('select[name="notice"]');
    await select.locator('option').first().waitFor({ state: 'attached' });
    await page.waitForFunction(() => document.activeElement?.name === 'notice');
    const options = await select.locator('option').allTextContents();
    expect(options[0]).toMatch(/^Vue 3\.5\.\d+ · MIT$/);
    expect(options.some((o) => o.startsWith('gRPC '))).toBe(true);
    expect(await about.getByRole('region').getAttribute('aria-label')).toMatch(/^Vue /);
    expect(await about.getByRole('region').textContent()).toContain('Permission is hereby granted');
    await about.getByText('View source code').click();
    await page.waitForFunction(() => window.__standInHost.calls().includes('shell:openURL'));
    expect(await page.evaluate(() => window.__standInHost.messages.find((m) => m.method === 'shell:openURL').args)).toEqual([
      'https://github.com/vuejs/core',
    ]);
    await select.selectOption({ index: options.findIndex((o) => o.startsWith('gRPC ')) });
    expect(await about.getByText('View source code').count()).toBe(0);
    await about.getByRole('region', { name: /^gRPC / }).waitFor();
    expect(await about.getByRole('region').textContent()).toContain('Apache License');
    await page.keyboard.press('Escape');
    await about.waitFor({ state: 'detached' });
    expect(await page.locator('.settings').count()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('has no serious accessibility violations in settings with both sections open, or in About', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, problems } = await open({ theme });
      await page.evaluate(axeSource);
      const serious = async () => {
        const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        return result.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      };
      await section(page, 'drivers').locator('summary').click();
      await section(page, 'diagnostics').locator('summary').click();
      await page.locator('[data-panel="j2534"] td').first().waitFor();
      await section(page, 'diagnostics').locator('tbody tr').first().waitFor();
      expect([theme, 'settings', await serious()]).toEqual([theme, 'settings', []]);
      await page.locator('dialog .head-buttons .link-button').click();
      await page.locator('.about .licence-text').waitFor();
      expect([theme, 'about', await serious()]).toEqual([theme, 'about', []]);
      expect(problems).toEqual([]);
      await page.close();
    }
  });

  it('writes a screenshot of every symbol on its grid', async () => {
    const { page, problems } = await open({ theme: 'light' });
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.settings').waitFor({ state: 'detached' });
    // The symbol table drawn with the same attributes as the component, one cell per symbol.
    await page.evaluate((symbols) => {
      const ns = 'http://www.w3.org/2000/svg';
      const sheet = document.createElement('div');
      sheet.id = 'symbol-sheet';
      sheet.style.cssText = 'position:fixed;inset:0;z-index:10;display:grid;grid-template-columns:repeat(6,1fr);align-content:start;gap:8px;padding:16px;background:#fff;color:#20242c;font:12px sans-serif';
      for (const [name, { d, dots = [] }] of Object.entries(symbols)) {
        const cell = document.createElement('div');
        cell.style.cssText = 'display:flex;flex-direction:column;align-items:center;gap:4px';
        const svg = document.createElementNS(ns, 'svg');
        for (const [k, v] of Object.entries({ viewBox: '0 0 24 24', width: 72, height: 72, fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' })) svg.setAttribute(k, v);
        svg.style.background = 'repeating-linear-gradient(0deg,#eef 0 1px,transparent 1px 3px)';
        for (const path of d) {
          const el = document.createElementNS(ns, 'path');
          el.setAttribute('d', path);
          svg.append(el);
        }
        for (const [cx, cy, r] of dots) {
          const el = document.createElementNS(ns, 'circle');
          for (const [k, v] of Object.entries({ cx, cy, r, fill: 'currentColor', stroke: 'none' })) el.setAttribute(k, v);
          svg.append(el);
        }
        const label = document.createElement('span');
        label.textContent = name;
        cell.append(svg, label);
        sheet.append(cell);
      }
      document.body.append(sheet);
    }, SYMBOLS);
    await page.locator('#symbol-sheet').screenshot({ path: join(screenshotDir, 'symbols.png') });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('writes screenshots of settings, the drivers panel, diagnostics and About in each language', async () => {
    for (const language of ['zh-CN', 'en-US', 'ru-RU']) {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open({ language, theme });
        await page.screenshot({ path: join(screenshotDir, `settings-${language}-${theme}.png`) });
        await section(page, 'drivers').locator('summary').click();
        await page.locator('[data-panel="j2534"] td').first().waitFor();
        await section(page, 'drivers').screenshot({ path: join(screenshotDir, `settings-drivers-${language}-${theme}.png`) });
        await section(page, 'drivers').locator('summary').click();
        await section(page, 'diagnostics').locator('summary').click();
        await section(page, 'diagnostics').locator('tbody tr').first().waitFor();
        await section(page, 'diagnostics').screenshot({ path: join(screenshotDir, `settings-diagnostics-${language}-${theme}.png`) });
        await page.locator('dialog .head-buttons .link-button').click();
        await page.locator('.about .licence-text').waitFor();
        await page.screenshot({ path: join(screenshotDir, `about-${language}-${theme}.png`) });
        expect(problems).toEqual([]);
        await page.close();
      }
    }
  });

  it('writes screenshots of the settings page while it saves, at both window sizes', async () => {
    for (const [width, height] of [[520, 540], [760, 760]]) {
      for (const language of ['zh-CN', 'en-US', 'ru-RU']) {
        for (const theme of ['light', 'dark']) {
          const { page, problems } = await open({ language, theme, delays: { SaveSettings: 60_000 } });
          await page.setViewportSize({ width, height });
          await page.locator('.settings-form button[type="submit"]').click();
          await page.locator('.settings-form select[name="theme"]:disabled').waitFor();
          await page.screenshot({ path: join(screenshotDir, `settings-saving-${width}x${height}-${language}-${theme}.png`) });
          expect(problems).toEqual([]);
          await page.close();
        }
      }
    }
  });
});
