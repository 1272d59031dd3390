// The account views in Chromium against the stand-in host: the embedded sign-in form with its
// history menu and remembered password, registration and reset, a cancelled Google sign-in, and the
// modal account page refusing Escape while it signs out; screenshots of each view.

import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import appStateFixture from '../fixtures/app-state.json';
import { haveBrowser, launchPage, screenshotDir } from './chromium.js';
import { newStandInPage } from './standInHost.js';

const signedOut = { ...appStateFixture, userLoggedIn: false, user: null };
const user = { id: 'u1', username: 'Dana Workshop', email: 'dana@example.test', googleLinked: false };
const signedIn = { ...appStateFixture, userLoggedIn: true, user };
const history = [
  { email: 'dana@example.test', hasPassword: true },
  { email: 'lee@example.test', hasPassword: false },
];

describe.skipIf(!haveBrowser)('the account views in Chromium', () => {
  let browser;

  beforeAll(async () => {
    browser = await launchPage();
  });

  afterAll(async () => {
    await browser?.close();
  });

  async function open({ state = signedOut, language = 'en-US', theme = 'dark', results = {}, failures = {} } = {}) {
    const { page, problems } = await newStandInPage(browser.context, {
      state,
      settings: { language: '', theme, transportPolicy: 'auto' },
      results: {
        RefreshDevices: { networkAdapters: [], j2534Devices: [] },
        GetConnectionHistory: [],
        GetSavedRemoteConnectionRecords: [],
        GetRemoteShareStatuses: { enabled: {} },
        GetLoginHistory: history,
        GetRememberedPassword: 'remembered-secret',
        RemoveLoginHistoryEmail: history.slice(1),
        SendRegistrationCode: null,
        SendPasswordResetCode: null,
        RegisterUser: null,
        ResetPassword: null,
        ...results,
      },
      failures,
    });
    await page.goto(`${browser.server.url}/index.html?systemLanguage=${language}`);
    await page.waitForFunction((t) => document.documentElement.dataset.movraTheme === t, theme);
    return { page, problems };
  }

  const argsOf = (page, short) => page.evaluate((m) => window.__standInHost.argsOf(m), short);
  const toRemote = (page) => page.getByRole('tab').nth(1).click();

  it('prefills the latest history entry, keeps its password masked, and signs in by keyboard', async () => {
    const { page, problems } = await open();
    await toRemote(page);
    const identifier = page.getByRole('textbox', { name: 'Email or username' });
    const password = page.getByLabel('Password', { exact: true });
    await expect.poll(() => password.inputValue()).toBe('remembered-secret');
    expect(await identifier.inputValue()).toBe('dana@example.test');
    expect(await password.getAttribute('type')).toBe('password');
    expect(await page.getByLabel('Remember password').isChecked()).toBe(true);
    // Asking to show a remembered password empties the field instead.
    await page.getByRole('button', { name: 'Show password' }).click();
    expect(await password.inputValue()).toBe('');
    expect(await password.getAttribute('type')).toBe('text');
    await password.fill('typed secret');
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.methods['movra/internal.WorkspaceService.Login'] = () => {
        host.state = { ...host.state, userLoggedIn: true, user: { id: 'u1', username: 'Dana', email: 'dana@example.test' } };
        return null;
      };
    });
    await password.press('Enter');
    await page.locator('.remote-panel').waitFor();
    expect(await argsOf(page, 'Login')).toEqual([
      [{ username: 'dana@example.test', password: 'typed secret', rememberPassword: true }],
    ]);
    expect(await page.locator('.account-view').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('builds the embedded form afresh each time the remote tab is selected', async () => {
    const { page, problems } = await open({ results: { GetLoginHistory: [{ email: 'lee@example.test', hasPassword: false }] } });
    await toRemote(page);
    const identifier = page.getByRole('textbox', { name: 'Email or username' });
    await expect.poll(() => identifier.inputValue()).toBe('lee@example.test');
    await identifier.fill('someone-typed');
    await page.getByRole('tab').first().click();
    expect(await page.locator('.account-view').count()).toBe(0);
    await toRemote(page);
    await expect.poll(() => identifier.inputValue()).toBe('lee@example.test');
    expect(await page.getByLabel('Remember password').isChecked()).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('opens the history menu, closes it with Escape onto its button, and removes an entry', async () => {
    const { page, problems } = await open();
    await toRemote(page);
    const toggle = page.getByRole('button', { name: 'Recent sign-in emails' });
    await expect.poll(() => page.getByLabel('Password', { exact: true }).inputValue()).toBe('remembered-secret');
    await toggle.click();
    const menu = page.locator('.history-menu');
    await menu.getByRole('button', { name: 'lee@example.test', exact: true }).focus();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Recent sign-in emails');
    await toggle.click();
    await menu.getByRole('button', { name: 'Remove dana@example.test from history' }).click();
    await expect.poll(() => menu.locator('.history-email').allInnerTexts()).toEqual(['lee@example.test']);
    expect(await argsOf(page, 'RemoveLoginHistoryEmail')).toEqual([['dana@example.test']]);
    // The remembered password of the removed entry went with it.
    expect(await page.getByLabel('Password', { exact: true }).inputValue()).toBe('');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('registers: sends a code with its cooldown, checks the password length, and returns to sign-in', async () => {
    const { page, problems } = await open({ language: 'en-US' });
    await toRemote(page);
    await page.getByRole('textbox', { name: 'Email or username' }).fill('New@Example.test');
    await page.getByRole('button', { name: 'Create account' }).click();
    const email = page.getByLabel('Email', { exact: true });
    expect(await email.inputValue()).toBe('New@Example.test');
    expect(await page.evaluate(() => document.activeElement?.name)).toBe('email');
    await page.getByRole('button', { name: 'Send code' }).click();
    await page.getByRole('button', { name: 'Resend in 60s' }).waitFor();
    await page.getByText('Check your email for the six-digit verification code. It expires in 10 minutes.').waitFor();
    expect(await argsOf(page, 'SendRegistrationCode')).toEqual([['new@example.test', 'en-US']]);
    const submit = page.locator('.account-form button[type="submit"]');
    await page.getByLabel('Password', { exact: true }).fill('a'.repeat(33));
    await page.getByLabel('Email verification code').fill('123456');
    expect(await page.getByLabel('Password', { exact: true }).getAttribute('aria-invalid')).toBe('true');
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel('Password', { exact: true }).fill('😀'.repeat(8));
    await submit.click();
    await page.getByText('Account created. Sign in to continue.').waitFor();
    expect(await argsOf(page, 'RegisterUser')).toEqual([
      [{ email: 'new@example.test', verificationCode: '123456', password: '😀'.repeat(8) }],
    ]);
    expect(await page.getByRole('textbox', { name: 'Email or username' }).inputValue()).toBe('new@example.test');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('resets a password only with a matching confirmation', async () => {
    const { page, problems } = await open();
    await toRemote(page);
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByLabel('Email', { exact: true }).fill('dana@example.test');
    await page.getByLabel('New password', { exact: true }).fill('long enough');
    await page.getByLabel('Confirm new password').fill('long enougH');
    await page.getByLabel('Email verification code').fill('000111');
    await page.getByText('The passwords do not match.').waitFor();
    const submit = page.locator('.account-form button[type="submit"]');
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel('Confirm new password').fill('long enough');
    await submit.click();
    await page.getByText('Password reset. Sign in with your new password.').waitFor();
    expect(await page.evaluate(() => document.activeElement?.name)).toBe('password');
    expect(await argsOf(page, 'ResetPassword')).toEqual([
      [{ email: 'dana@example.test', verificationCode: '000111', newPassword: 'long enough' }],
    ]);
    await page.getByRole('button', { name: 'Back to sign in' }).waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('repeats a sign-in refused as signed in elsewhere with the replacement, and drops the offer on typing', async () => {
    const { page, problems } = await open({ failures: { Login: 'AccountAlreadyLoggedIn' } });
    await toRemote(page);
    const password = page.getByLabel('Password', { exact: true });
    await expect.poll(() => password.inputValue()).toBe('remembered-secret');
    await page.locator('.account-form button[type="submit"]').click();
    await page.getByText('This signs out the old session and disconnects its remote connections.').waitFor();
    expect(await page.locator('.account-view .alert').textContent()).toBe(
      'This account is already signed in. Sign out of the active session and try again.',
    );
    await page.getByRole('button', { name: 'Sign out the old session and sign in' }).click();
    await expect.poll(async () => (await argsOf(page, 'Login')).map(([request]) => request.replaceExisting)).toEqual([undefined, true]);
    await password.press('End');
    await password.press('x');
    await page.locator('.replace-offer').waitFor({ state: 'detached' });
    expect(await page.locator('.account-view .alert').count()).toBe(0);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('cancels a pending Google sign-in and says so, whatever the host answered', async () => {
    const { page, problems } = await open();
    await toRemote(page);
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.methods['movra/internal.WorkspaceService.LoginWithGoogle'] = () =>
        new Promise((_resolve, reject) => (host.finishGoogle = () => reject('登录已取消')));
    });
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    await page.getByText('Continue with Google in your browser.').waitFor();
    const cancel = page.locator('.google-pending button');
    expect(await page.evaluate(() => document.activeElement?.closest('.google-pending') !== null)).toBe(true);
    expect(await page.getByRole('textbox', { name: 'Email or username' }).isDisabled()).toBe(true);
    await cancel.click();
    await page.waitForFunction(() => window.__standInHost.messages.some((m) => m.type === 'cancel'));
    await page.evaluate(() => window.__standInHost.finishGoogle());
    await page.getByText('Google sign-in was canceled.').waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent.trim())).toBe('Sign in with Google');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows the account in a modal that refuses Escape and Close while it signs out', async () => {
    const { page, problems } = await open({ state: signedIn });
    await toRemote(page);
    await page.getByRole('button', { name: 'Details' }).click();
    const dialog = page.getByRole('dialog', { name: 'Account' });
    await dialog.getByText('dana@example.test').waitFor();
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.methods['movra/internal.WorkspaceService.Logout'] = () => new Promise((resolve) => (host.finishLogout = resolve));
    });
    await dialog.getByRole('button', { name: 'Sign out' }).click();
    await dialog.getByRole('button', { name: 'Loading…' }).waitFor();
    await page.keyboard.press('Escape');
    expect(await dialog.isVisible()).toBe(true);
    expect(await dialog.locator('[data-close]').isDisabled()).toBe(true);
    // The page may show the busy button before its call reaches the host.
    await page.waitForFunction(() => typeof window.__standInHost.finishLogout === 'function');
    await page.evaluate(() => {
      const host = window.__standInHost;
      host.state = { ...host.state, userLoggedIn: false, user: null };
      host.finishLogout(null);
    });
    await dialog.waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closes the modal account page with Escape when nothing runs', async () => {
    const { page, problems } = await open({ state: signedIn });
    await toRemote(page);
    await page.getByRole('button', { name: 'Details' }).click();
    const dialog = page.getByRole('dialog', { name: 'Account' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('writes screenshots of each account view in each language', async () => {
    for (const language of ['zh-CN', 'en-US', 'ru-RU']) {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await open({ language, theme });
        await toRemote(page);
        await page.locator('.history-picker input').waitFor();
        await expect.poll(() => page.locator('input[name="password"]').inputValue()).not.toBe('');
        await page.screenshot({ path: join(screenshotDir, `account-signin-${language}-${theme}.png`) });
        await page.locator('.history-picker > label .icon-button').click();
        await page.screenshot({ path: join(screenshotDir, `account-history-${language}-${theme}.png`) });
        await page.locator('.history-picker > label .icon-button').click();
        await page.locator('.account-links .link-button').first().click();
        await page.locator('input[name="email"]').fill('new@example.test');
        await page.locator('.code-line button').click();
        await page.locator('.notice').waitFor();
        await page.locator('input[name="new-password"]').fill('short');
        await page.screenshot({ path: join(screenshotDir, `account-register-${language}-${theme}.png`) });
        await page.locator('.account-head .link-button').click();
        await page.locator('.account-links .link-button').nth(1).click();
        await page.locator('input[name="new-password"]').fill('long enough');
        await page.locator('input[name="confirm-password"]').fill('long enougH');
        await page.screenshot({ path: join(screenshotDir, `account-reset-${language}-${theme}.png`) });
        expect(problems).toEqual([]);
        await page.close();

        const second = await open({ state: signedIn, language, theme });
        await toRemote(second.page);
        await second.page.locator('.account-line .button').click();
        await second.page.locator('dialog.account-view').waitFor();
        await second.page.screenshot({ path: join(screenshotDir, `account-modal-${language}-${theme}.png`) });
        expect(second.problems).toEqual([]);
        await second.page.close();

        // The replacement offer after a sign-in refused as signed in elsewhere, then Google pending.
        const third = await open({ language, theme, failures: { Login: 'AccountAlreadyLoggedIn' } });
        await toRemote(third.page);
        await expect.poll(() => third.page.locator('input[name="password"]').inputValue()).not.toBe('');
        await third.page.locator('.account-form button[type="submit"]').click();
        await third.page.locator('.replace-offer').waitFor();
        await third.page.screenshot({ path: join(screenshotDir, `account-replace-${language}-${theme}.png`) });
        await third.page.evaluate(() => {
          window.__standInHost.methods['movra/internal.WorkspaceService.LoginWithGoogle'] = () => new Promise(() => {});
        });
        await third.page.locator('.button.google').click();
        await third.page.locator('.google-pending').waitFor();
        await third.page.screenshot({ path: join(screenshotDir, `account-google-${language}-${theme}.png`) });
        expect(third.problems).toEqual([]);
        await third.page.close();
      }
    }
  });
});
