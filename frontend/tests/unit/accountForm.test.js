import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import { cooldownSeconds, createAccountForm, passwordLengthValid } from '../../src/accountForm.js';
import { errorText } from '../../src/i18n/errors.js';
import { fakeBridge, settle } from './fakeBridge.js';
import settingsRead from '../fixtures/settings.json';

const signedOut = { controlConnected: true, userLoggedIn: false };
const ALICE = { email: 'alice@example.test', hasPassword: true };
const BOB = { email: 'bob@example.test', hasPassword: false };

// An account form over a fake bridge; `state` and `page` are refs the test may change.
async function formSetup(handlers = {}, { history = [ALICE, BOB], page = 'account' } = {}) {
  const bridge = fakeBridge({
    GetLoginHistory: history,
    GetRememberedPassword: (address) => `saved-for-${address}`,
    RemoveLoginHistoryEmail: (address) => history.filter((e) => e.email !== address),
    ClearLoginHistory: [],
    Login: null,
    SendRegistrationCode: null,
    SendPasswordResetCode: null,
    RegisterUser: null,
    ResetPassword: null,
    GetSettings: { theme: 'dark' },
    ...handlers,
  });
  const state = ref(signedOut);
  const pageRef = ref(page);
  const emitted = [];
  const focused = [];
  const saved = [];
  const form = createAccountForm({
    bridge,
    language: () => 'ru-RU',
    state: () => state.value,
    page: () => pageRef.value,
    emit: (name) => emitted.push(name),
    focus: (name) => focused.push(name),
    settingsSaved: (record) => saved.push(record),
  });
  await settle();
  return { bridge, form, state, page: pageRef, emitted, focused, saved };
}

describe('field rules', () => {
  it.each([
    ['seven characters', 'a'.repeat(7), false],
    ['eight characters', 'a'.repeat(8), true],
    ['thirty-two characters', 'a'.repeat(32), true],
    ['thirty-three code points', 'é'.repeat(33), false],
    ['eight characters outside the BMP count as eight', '😀'.repeat(8), true],
    ['thirty-two characters outside the BMP', '😀'.repeat(32), true],
  ])('password length: %s', (_name, password, valid) => {
    expect(passwordLengthValid(password)).toBe(valid);
  });

  it.each([
    ['no cooldown', null, 'a@x', 0, 0],
    ['another e-mail', { email: 'b@x', until: 60_000 }, 'a@x', 0, 0],
    ['a full minute', { email: 'a@x', until: 60_000 }, 'a@x', 0, 60],
    ['part of a second rounds up', { email: 'a@x', until: 60_000 }, 'a@x', 59_001, 1],
    ['passed', { email: 'a@x', until: 60_000 }, 'a@x', 61_000, 0],
  ])('cooldown seconds: %s', (_name, cooldown, email, now, seconds) => {
    expect(cooldownSeconds(cooldown, email, now)).toBe(seconds);
  });
});

describe('sign-in form', () => {
  it('prefills the first history entry with its remembered password', async () => {
    const { form, bridge } = await formSetup();
    expect(form.identifier.value).toBe(ALICE.email);
    expect(form.password.value).toBe(`saved-for-${ALICE.email}`);
    expect(form.fromStorage.value).toBe(true);
    expect(form.remember.value).toBe(true);
    expect(bridge.argsOf('GetRememberedPassword')).toEqual([[ALICE.email]]);
  });

  it('fills a remembered password for a typed e-mail and clears it when one letter changes', async () => {
    const { form } = await formSetup({}, { history: [] });
    form.history.value = [ALICE];
    form.typeIdentifier('Alice@Example.test ');
    await settle();
    expect(form.password.value).toBe(`saved-for-${ALICE.email}`);
    expect(form.remember.value).toBe(true);
    form.typeIdentifier('Alice@Example.tes');
    expect([form.password.value, form.fromStorage.value, form.remember.value]).toEqual(['', false, false]);
  });

  it('drops a remembered password that arrives after the user typed', async () => {
    const { form, bridge } = await formSetup({}, { history: [] });
    form.history.value = [ALICE];
    bridge.hold('GetRememberedPassword');
    form.typeIdentifier(ALICE.email);
    form.typePassword('typed-by-hand');
    await bridge.release('GetRememberedPassword');
    expect(form.password.value).toBe('typed-by-hand');
    expect(form.fromStorage.value).toBe(false);
  });

  it('clears the remember flag and shows the error when the remembered password cannot be read', async () => {
    const { form } = await formSetup({ GetRememberedPassword: () => Promise.reject(new Error('RememberedPasswordUnavailable')) });
    expect(form.remember.value).toBe(false);
    expect(form.error.value.message).toBe('RememberedPasswordUnavailable');
  });

  it('drops a history read that a removal overtook', async () => {
    const { form, bridge } = await formSetup({}, { history: [] });
    form.setMode('register');
    await nextTick();
    bridge.hold('GetLoginHistory');
    form.setMode('login');
    await nextTick();
    await form.removeEntry(BOB.email);
    await bridge.release('GetLoginHistory', undefined, [ALICE, BOB]);
    expect(form.history.value).toEqual([]);
    expect(form.identifier.value).toBe('');
  });

  it.each([
    ['a remembered password is cleared', true, ''],
    ['a typed password is kept', false, 'typed-by-hand'],
  ])('removing the entry in the identifier field: %s', async (_name, remembered, left) => {
    const { form, focused } = await formSetup();
    if (!remembered) form.typePassword('typed-by-hand');
    await form.removeEntry(ALICE.email);
    expect(form.password.value).toBe(left);
    expect(form.remember.value).toBe(false);
    expect(focused).toContain('history');
    expect(form.history.value).toEqual([BOB]);
  });

  it('never reveals a remembered password: asking to show it clears the field', async () => {
    const { form, bridge, emitted } = await formSetup();
    expect(form.fromStorage.value).toBe(true);
    form.togglePasswordShown();
    expect([form.password.value, form.fromStorage.value, form.passwordShown.value]).toEqual(['', false, true]);
    form.typePassword('new-secret');
    await form.signIn();
    expect(bridge.argsOf('Login')).toEqual([
      [{ username: ALICE.email, password: 'new-secret', rememberPassword: true }],
    ]);
    expect(emitted).toEqual(['close', 'updated']);
  });

  it('signs in with a remembered password it never showed', async () => {
    const { form, bridge } = await formSetup();
    await form.signIn();
    expect(bridge.argsOf('Login')[0][0].password).toBe(`saved-for-${ALICE.email}`);
    expect(form.password.value).toBe('');
  });

  it('offers the replacement for an account signed in elsewhere and withdraws it on typing', async () => {
    const { form, bridge } = await formSetup({ Login: () => Promise.reject(new Error('AccountAlreadyLoggedIn')) });
    await form.signIn();
    expect(form.offer.value).toBe('password');
    bridge.handlers.Login = null;
    await form.signIn(true);
    expect(bridge.argsOf('Login').map(([request]) => request.replaceExisting)).toEqual([undefined, true]);
    bridge.handlers.Login = () => Promise.reject(new Error('AccountAlreadyLoggedIn'));
    form.typePassword('p');
    await form.signIn();
    expect(form.offer.value).toBe('password');
    form.typePassword('x');
    expect([form.offer.value, form.error.value]).toEqual([null, null]);
    await form.signIn(true);
    expect(bridge.count('Login')).toBe(3);
  });

  it('cancels a pending Google sign-in once and reports it as cancelled', async () => {
    const { form, bridge, focused } = await formSetup();
    bridge.hold('LoginWithGoogle');
    const pending = form.signInWithGoogle();
    expect(form.locked.value).toBe(true);
    form.cancelGoogle();
    form.cancelGoogle();
    await bridge.release('LoginWithGoogle', new Error('context canceled'));
    await pending;
    expect(form.error.value.message).toBe('GoogleAuthCanceled');
    expect(form.google.value).toBe(null);
    expect(focused).toContain('google');
  });

  it('offers the Google replacement when Google says the account is signed in elsewhere', async () => {
    const { form, bridge, emitted } = await formSetup({ LoginWithGoogle: () => Promise.reject(new Error('AccountAlreadyLoggedIn')) });
    await form.signInWithGoogle();
    expect(form.offer.value).toBe('google');
    bridge.handlers.ReplaceGoogleLogin = null;
    await form.signInWithGoogle(true);
    expect(bridge.count('ReplaceGoogleLogin')).toBe(1);
    expect(emitted).toEqual(['updated', 'close']);
  });
});

describe('registration and reset', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('counts a per-mode, per-e-mail cooldown down each second', async () => {
    const { form, bridge, focused } = await formSetup();
    form.setMode('register');
    form.typeEmail(' Carol@Example.test');
    await form.sendCode();
    expect(bridge.argsOf('SendRegistrationCode')).toEqual([['carol@example.test', 'ru-RU']]);
    expect(form.codeSent.value).toBe(true);
    expect(focused).toContain('code');
    expect(form.cooldownLeft.value).toBe(60);
    expect(form.canSendCode.value).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(form.cooldownLeft.value).toBe(59);
    form.typeEmail('dave@example.test');
    expect([form.cooldownLeft.value, form.codeSent.value]).toEqual([0, false]);
    form.typeEmail('carol@example.test');
    expect(form.cooldownLeft.value).toBe(59);
    form.setMode('reset');
    form.typeEmail('carol@example.test');
    expect(form.cooldownLeft.value).toBe(0);
    await form.sendCode();
    expect(bridge.count('SendPasswordResetCode')).toBe(1);
    vi.advanceTimersByTime(60_000);
    expect(form.cooldownLeft.value).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('registers with the normalised e-mail and returns to sign-in keeping the password', async () => {
    const { form, bridge, emitted } = await formSetup();
    form.identifier.value = 'New@Example.test';
    form.setMode('register');
    expect(form.email.value).toBe('New@Example.test');
    form.password.value = '😀'.repeat(8);
    form.code.value = '12345';
    expect(form.canSubmit.value).toBe(false);
    form.code.value = '123456';
    expect(form.canSubmit.value).toBe(true);
    await form.submit();
    expect(bridge.argsOf('RegisterUser')).toEqual([
      [{ email: 'new@example.test', verificationCode: '123456', password: '😀'.repeat(8) }],
    ]);
    expect([form.mode.value, form.identifier.value, form.password.value, form.notice.value]).toEqual([
      'login',
      'new@example.test',
      '😀'.repeat(8),
      'registered',
    ]);
    expect(emitted).toEqual(['updated']);
  });

  it('resets only with a matching confirmation and focuses the password after', async () => {
    const { form, bridge, focused } = await formSetup();
    form.setMode('reset');
    form.typeEmail('a@example.test');
    form.password.value = 'long enough';
    form.code.value = '000111';
    form.confirmation.value = 'long enougH';
    expect([form.mismatch.value, form.canSubmit.value]).toEqual([true, false]);
    form.confirmation.value = 'long enough';
    await form.submit();
    expect(bridge.argsOf('ResetPassword')).toEqual([
      [{ email: 'a@example.test', verificationCode: '000111', newPassword: 'long enough' }],
    ]);
    expect([form.mode.value, form.notice.value]).toEqual(['login', 'passwordResetComplete']);
    expect(focused.at(-1)).toBe('password');
  });

  it('refuses a 33-code-point password', async () => {
    const { form } = await formSetup();
    form.setMode('register');
    form.typeEmail('a@example.test');
    form.code.value = '123456';
    form.password.value = 'ü'.repeat(33);
    expect(form.canSubmit.value).toBe(false);
  });
});

describe('page loads', () => {
  it('keeps only the latest settings load', async () => {
    const { form, bridge, page } = await formSetup({}, { page: 'settings' });
    const reopen = async () => {
      page.value = 'account';
      await nextTick();
      page.value = 'settings';
      await nextTick();
    };
    bridge.hold('GetSettings');
    await reopen();
    bridge.handlers.GetSettings = { theme: 'light' };
    await reopen();
    await settle();
    expect(form.settingsCopy.value).toEqual({ theme: 'light' });
    await bridge.release('GetSettings', undefined, { theme: 'stale' });
    expect(form.settingsCopy.value).toEqual({ theme: 'light' });
  });
});

describe('the settings save', () => {
  const edited = { transportPolicy: 'relay_only', theme: 'light', language: 'ru-RU' };
  const settingsPage = (handlers = {}) =>
    formSetup({ GetSettings: settingsRead, SaveSettings: null, ...handlers }, { page: 'settings' });

  it('saves the copy with the edits, hands the record on, then closes', async () => {
    const { form, bridge, emitted, saved } = await settingsPage();
    await form.saveSettings(edited);
    expect(bridge.argsOf('SaveSettings')).toEqual([[{ ...settingsRead, ...edited }]]);
    expect(saved).toEqual([{ ...settingsRead, ...edited }]);
    expect(emitted).toEqual(['close', 'updated']);
  });

  it('keeps the dialog from closing while the save runs, and refuses a second save', async () => {
    const { form, bridge } = await settingsPage();
    bridge.hold('SaveSettings');
    const first = form.saveSettings(edited);
    expect([form.locked.value, form.closable.value, form.canSave.value]).toEqual([true, false, false]);
    await form.saveSettings(edited);
    expect(bridge.count('SaveSettings')).toBe(1);
    await bridge.release('SaveSettings');
    await first;
    expect(form.closable.value).toBe(true);
  });

  it('applies a record saved after the view has gone, and emits nothing', async () => {
    const { form, bridge, emitted, saved } = await settingsPage();
    bridge.hold('SaveSettings');
    const pending = form.saveSettings(edited);
    form.dispose();
    await bridge.release('SaveSettings');
    await pending;
    expect(saved).toEqual([{ ...settingsRead, ...edited }]);
    expect(emitted).toEqual([]);
  });

  it('waits for the driver panel: neither closes nor saves while it acts', async () => {
    const { form, bridge } = await settingsPage();
    form.driverBusy.value = true;
    expect([form.closable.value, form.canSave.value]).toEqual([false, false]);
    await form.saveSettings(edited);
    expect(bridge.count('SaveSettings')).toBe(0);
  });

  it('refuses to save before the copy is read', async () => {
    const { form, bridge } = await formSetup({ SaveSettings: null }, { page: 'account' });
    await form.saveSettings(edited);
    expect(bridge.count('SaveSettings')).toBe(0);
  });

  // A failure keeps the dialog open and reads by the page's error rule, like any other call.
  it.each([
    ['InvalidSettings', 'Check the server address and the connection limit.'],
    ['SettingsSaveFailed', 'Could not save the settings on this device.'],
    ['ControlDisconnected', 'The control server is unavailable.'],
    ['ControlRequestFailed (Unavailable)', 'The request could not be completed.'],
  ])('shows a failed save with %s by the error rule', async (message, shown) => {
    const { form, emitted, saved } = await settingsPage({ SaveSettings: () => Promise.reject(new Error(message)) });
    await form.saveSettings(edited);
    expect(form.error.value?.message).toBe(message);
    expect(errorText(form.error.value, 'en-US')).toBe(shown);
    expect([emitted, saved, form.closable.value]).toEqual([[], [], true]);
  });
});
