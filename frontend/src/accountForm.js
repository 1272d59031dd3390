// The account views' state and rules: sign-in with the login history and remembered passwords,
// Google sign-in, registration and password reset with e-mailed codes. Late answers are dropped
// by three request counters (page loads, history reads, remembered passwords); only one action
// runs at a time.

import { computed, ref, shallowRef, watch } from 'vue';
import { isAlreadySignedIn } from './i18n/errors.js';
import { savedRecord } from './settingsForm.js';

export const COOLDOWN_MS = 60_000;
export const TICK_MS = 1000;
export const FIELD_LIMITS = { identifier: 254, email: 254, password: 72, code: 6 };

export const normalizeEmail = (value) => String(value ?? '').trim().toLowerCase();
// Code points, so characters outside the Basic Multilingual Plane count once.
export const passwordLengthValid = (value) => {
  const length = [...String(value ?? '')].length;
  return length >= 8 && length <= 32;
};
export const isVerificationCode = (value) => /^[0-9]{6}$/.test(value);

// The whole seconds left of a mode's cooldown for `email` at `now`; 0 when none applies.
export function cooldownSeconds(cooldown, email, now) {
  if (!cooldown || cooldown.email !== email) return 0;
  return Math.max(0, Math.ceil((cooldown.until - now) / 1000));
}

const listOf = (value) => (Array.isArray(value) ? value : []);

// Options: bridge; language() gives the page language; state() the held AppState; page() the
// shown page ("account" or "settings"); signingOut() the sign-out flag; emit(name, value); focus
// (name) moves the focus to a named control after the next render ("identifier", "password",
// "email", "code", "history", "google", "first"); settingsSaved(record) applies a saved settings
// record, and is called even when the view has gone meanwhile, since the service already holds the
// record; now() and timers for tests.
export function createAccountForm({
  bridge,
  language,
  state,
  page,
  signingOut = () => false,
  emit = () => {},
  settingsSaved = () => {},
  focus = () => {},
  now = () => Date.now(),
  timers = globalThis,
}) {
  const mode = ref('login');
  const identifier = ref('');
  const email = ref('');
  const password = ref('');
  const confirmation = ref('');
  const code = ref('');
  const remember = ref(false);
  const passwordShown = ref(false);
  const fromStorage = ref(false);
  const history = shallowRef([]);
  const historyOpen = ref(false);
  const historyBusy = ref(false);
  const busy = ref(false);
  const sending = ref(false);
  const codeSent = ref(false);
  const notice = ref(null);
  const cooldowns = ref({ register: null, reset: null });
  const clock = ref(now());
  const offer = ref(null);
  const google = shallowRef(null); // {controller, canceled}
  const error = shallowRef(null);
  const loading = ref(false);
  const settingsCopy = shallowRef(null);
  const aboutOpen = ref(false);
  // The driver panel of the settings page acts: the dialog neither closes nor saves meanwhile.
  const driverBusy = ref(false);

  let pageGeneration = 0;
  let historyGeneration = 0;
  let rememberGeneration = 0;
  let ticker = null;
  let disposed = false;

  const signedIn = computed(() => Boolean(state()?.userLoggedIn));
  const controlUp = computed(() => Boolean(state()?.controlConnected));
  const normalizedEmail = computed(() => normalizeEmail(email.value));
  const locked = computed(() => busy.value || sending.value || google.value !== null || Boolean(signingOut()));
  const loginFormShown = computed(() => page() === 'account' && !signedIn.value && mode.value === 'login');
  const lengthValid = computed(() => passwordLengthValid(password.value));
  const mismatch = computed(() => confirmation.value !== '' && confirmation.value !== password.value);
  const cooldownLeft = computed(() =>
    mode.value === 'login' ? 0 : cooldownSeconds(cooldowns.value[mode.value], normalizedEmail.value, clock.value),
  );
  const canSendCode = computed(
    () =>
      controlUp.value && !locked.value && mode.value !== 'login' && normalizedEmail.value !== '' && cooldownLeft.value === 0,
  );
  const canSubmit = computed(() => {
    if (!controlUp.value || locked.value || historyBusy.value) return false;
    if (mode.value === 'login') return identifier.value.trim() !== '' && password.value !== '';
    if (normalizedEmail.value === '' || !lengthValid.value || !isVerificationCode(code.value)) return false;
    return mode.value !== 'reset' || (confirmation.value !== '' && !mismatch.value);
  });
  const closable = computed(() => !locked.value && !driverBusy.value);
  const canSave = computed(() => settingsCopy.value !== null && !locked.value && !driverBusy.value);
  const googleAllowed = computed(
    () => loginFormShown.value && controlUp.value && !locked.value && !historyBusy.value,
  );

  function maskPassword() {
    password.value = '';
    passwordShown.value = false;
    fromStorage.value = false;
  }

  function voidRemembered() {
    rememberGeneration += 1;
  }

  async function loadRemembered(address) {
    const request = ++rememberGeneration;
    let answer;
    try {
      answer = await bridge.callService('GetRememberedPassword', [address]);
    } catch (err) {
      if (disposed || request !== rememberGeneration || !loginFormShown.value) return;
      remember.value = false;
      error.value = err;
      return;
    }
    if (disposed || request !== rememberGeneration || !loginFormShown.value || locked.value) return;
    if (typeof answer === 'string' && answer !== '') {
      password.value = answer;
      fromStorage.value = true;
    } else {
      remember.value = false;
    }
  }

  // Chooses a history entry: from the menu (`fromMenu`) or as the prefill of an empty form.
  function choose(entry, fromMenu = false) {
    identifier.value = entry.email;
    maskPassword();
    remember.value = Boolean(entry.hasPassword);
    if (entry.hasPassword) loadRemembered(entry.email);
    else voidRemembered();
    if (fromMenu) {
      historyOpen.value = false;
      focus('identifier');
    }
  }

  async function loadHistory() {
    const read = ++historyGeneration;
    const rememberAtStart = rememberGeneration;
    let list;
    try {
      list = listOf(await bridge.callService('GetLoginHistory'));
    } catch (err) {
      if (!disposed && read === historyGeneration && loginFormShown.value && !error.value) error.value = err;
      return;
    }
    if (disposed || read !== historyGeneration || !loginFormShown.value) return;
    history.value = list;
    const first = list[0];
    if (first && identifier.value === '' && password.value === '' && !locked.value && rememberGeneration === rememberAtStart) {
      choose(first);
    }
  }

  watch(
    loginFormShown,
    (shown) => {
      if (shown) {
        loadHistory();
      } else {
        historyGeneration += 1;
        historyOpen.value = false;
        voidRemembered();
      }
    },
    { immediate: true },
  );

  function withdrawOffer() {
    if (offer.value === null) return;
    offer.value = null;
    if (isAlreadySignedIn(error.value)) error.value = null;
  }

  function entryFor(address) {
    return history.value.find((entry) => normalizeEmail(entry.email) === address) ?? null;
  }

  function typeIdentifier(value) {
    const before = normalizeEmail(identifier.value);
    identifier.value = value;
    withdrawOffer();
    const after = normalizeEmail(value);
    if (after === before) return;
    if (fromStorage.value) maskPassword();
    voidRemembered();
    remember.value = false;
    const entry = entryFor(after);
    if (entry && password.value === '' && entry.hasPassword) {
      remember.value = true;
      loadRemembered(entry.email);
    }
  }

  function typePassword(value) {
    password.value = value;
    voidRemembered();
    fromStorage.value = false;
    withdrawOffer();
  }

  // Shows or hides the password. A remembered password is never revealed: asking to show it
  // clears the field instead, so the user types the password they want to see.
  function togglePasswordShown() {
    if (!passwordShown.value && fromStorage.value) {
      voidRemembered();
      password.value = '';
      fromStorage.value = false;
    }
    passwordShown.value = !passwordShown.value;
  }

  function typeEmail(value) {
    const before = normalizedEmail.value;
    email.value = value;
    if (normalizeEmail(value) !== before) {
      code.value = '';
      codeSent.value = false;
    }
  }

  async function changeHistory(call) {
    if (locked.value || historyBusy.value) return;
    focus('history');
    historyBusy.value = true;
    historyGeneration += 1;
    error.value = null;
    const before = history.value;
    try {
      const next = listOf(await call());
      if (disposed) return;
      history.value = next;
      const current = normalizeEmail(identifier.value);
      const had = before.some((e) => normalizeEmail(e.email) === current);
      if (had && !next.some((e) => normalizeEmail(e.email) === current)) {
        if (fromStorage.value) maskPassword();
        voidRemembered();
        remember.value = false;
      }
    } catch (err) {
      if (!disposed) error.value = err;
    } finally {
      historyBusy.value = false;
    }
  }

  const removeEntry = (address) => changeHistory(() => bridge.callService('RemoveLoginHistoryEmail', [address]));
  const clearHistory = () => changeHistory(() => bridge.callService('ClearLoginHistory'));

  function setMode(next) {
    if (next === mode.value) return;
    historyOpen.value = false;
    offer.value = null;
    maskPassword();
    voidRemembered();
    remember.value = false;
    confirmation.value = '';
    code.value = '';
    codeSent.value = false;
    if (next !== 'login' && identifier.value.includes('@')) email.value = identifier.value;
    error.value = null;
    notice.value = null;
    mode.value = next;
    focus('first');
  }

  function tick() {
    clock.value = now();
    const running = Object.values(cooldowns.value).some((c) => c && c.until > clock.value);
    if (!running) stopTicker();
  }

  function stopTicker() {
    if (ticker !== null) timers.clearInterval(ticker);
    ticker = null;
  }

  function restartTicker() {
    stopTicker();
    clock.value = now();
    ticker = timers.setInterval(tick, TICK_MS);
  }

  // `emailValid` is the e-mail field's own validity check.
  async function sendCode(emailValid = true) {
    if (!canSendCode.value || !emailValid) return;
    const sentMode = mode.value;
    const address = normalizedEmail.value;
    sending.value = true;
    error.value = null;
    codeSent.value = false;
    try {
      const method = sentMode === 'register' ? 'SendRegistrationCode' : 'SendPasswordResetCode';
      await bridge.callService(method, [address, language()]);
      if (disposed) return;
      code.value = '';
      codeSent.value = true;
      cooldowns.value = { ...cooldowns.value, [sentMode]: { email: address, until: now() + COOLDOWN_MS } };
      restartTicker();
      focus('code');
    } catch (err) {
      if (!disposed) error.value = err;
    } finally {
      sending.value = false;
    }
  }

  async function signIn(replaceExisting = false) {
    if (!canSubmit.value || mode.value !== 'login') return;
    if (replaceExisting && offer.value !== 'password') return;
    offer.value = null;
    busy.value = true;
    try {
      await bridge.callService('Login', [
        {
          username: identifier.value.trim(),
          password: password.value,
          rememberPassword: remember.value,
          // Only a replacement names the field; a plain sign-in leaves it out.
          ...(replaceExisting ? { replaceExisting: true } : {}),
        },
      ]);
      if (disposed) return;
      password.value = '';
      fromStorage.value = false;
      emit('close');
      emit('updated');
    } catch (err) {
      if (disposed) return;
      if (isAlreadySignedIn(err)) offer.value = 'password';
      error.value = err;
    } finally {
      busy.value = false;
    }
  }

  // Back to the sign-in form with the e-mail as the identifier, after a registration or reset.
  function returnToLogin(address, noticeKey) {
    historyOpen.value = false;
    confirmation.value = '';
    code.value = '';
    codeSent.value = false;
    identifier.value = address;
    mode.value = 'login';
    notice.value = noticeKey;
  }

  async function submitAccount() {
    if (!canSubmit.value) return;
    const address = normalizedEmail.value;
    const submitted = mode.value;
    busy.value = true;
    error.value = null;
    try {
      if (submitted === 'register') {
        await bridge.callService('RegisterUser', [
          { email: address, verificationCode: code.value, password: password.value },
        ]);
        if (disposed) return;
        returnToLogin(address, 'registered');
      } else {
        await bridge.callService('ResetPassword', [
          { email: address, verificationCode: code.value, newPassword: password.value },
        ]);
        if (disposed) return;
        maskPassword();
        returnToLogin(address, 'passwordResetComplete');
        focus('password');
      }
      emit('updated');
    } catch (err) {
      if (!disposed) error.value = err;
    } finally {
      busy.value = false;
    }
  }

  function submit() {
    return mode.value === 'login' ? signIn(false) : submitAccount();
  }

  async function signInWithGoogle(replace = false) {
    if (!googleAllowed.value) return;
    if (replace && offer.value !== 'google') return;
    offer.value = null;
    error.value = null;
    const pending = { controller: new AbortController(), canceled: false };
    google.value = pending;
    try {
      await bridge.callService(replace ? 'ReplaceGoogleLogin' : 'LoginWithGoogle', [], {
        signal: pending.controller.signal,
      });
      if (disposed) return;
      emit('updated');
      password.value = '';
      fromStorage.value = false;
      emit('close');
    } catch (err) {
      if (disposed) return;
      const shown = pending.canceled ? new Error('GoogleAuthCanceled') : err;
      if (isAlreadySignedIn(shown)) offer.value = 'google';
      error.value = shown;
    } finally {
      // The call settles only once the host has seen a requested cancellation through.
      if (google.value === pending) google.value = null;
      if (!disposed && error.value) focus('google');
    }
  }

  function cancelGoogle() {
    const pending = google.value;
    if (!pending || pending.canceled) return;
    pending.canceled = true;
    pending.controller.abort();
  }

  // Saves the settings copy with the edited `fields`. Only one action runs at a time, so the busy
  // flag also keeps the dialog open until the answer is in.
  async function saveSettings(fields) {
    if (!canSave.value) return;
    const record = savedRecord(settingsCopy.value, fields);
    busy.value = true;
    error.value = null;
    try {
      await bridge.callService('SaveSettings', [record]);
    } catch (err) {
      if (!disposed) error.value = err;
      return;
    } finally {
      busy.value = false;
    }
    settingsSaved(record);
    if (disposed) return;
    emit('close');
    emit('updated');
  }

  // The page's data: only the settings page has some.
  async function loadPage() {
    error.value = null;
    offer.value = null;
    aboutOpen.value = false;
    if (page() !== 'settings') return;
    const load = ++pageGeneration;
    loading.value = true;
    try {
      const next = await bridge.callService('GetSettings');
      if (!disposed && load === pageGeneration) settingsCopy.value = next ?? {};
    } catch (err) {
      if (!disposed && load === pageGeneration) error.value = err;
    } finally {
      if (load === pageGeneration) loading.value = false;
    }
  }

  watch(page, () => loadPage(), { immediate: true });

  watch(
    () => [signedIn.value, state()?.user?.id ?? null],
    ([nowSignedIn], [wasSignedIn]) => {
      error.value = null;
      offer.value = null;
      if (nowSignedIn && !wasSignedIn) password.value = '';
    },
  );

  function dispose() {
    disposed = true;
    voidRemembered();
    historyGeneration += 1;
    pageGeneration += 1;
    stopTicker();
    cancelGoogle();
  }

  return {
    mode,
    identifier,
    email,
    password,
    confirmation,
    code,
    remember,
    passwordShown,
    fromStorage,
    history,
    historyOpen,
    historyBusy,
    busy,
    sending,
    codeSent,
    notice,
    cooldowns,
    offer,
    google,
    error,
    loading,
    settingsCopy,
    aboutOpen,
    driverBusy,
    signedIn,
    controlUp,
    normalizedEmail,
    locked,
    loginFormShown,
    lengthValid,
    mismatch,
    cooldownLeft,
    canSendCode,
    canSubmit,
    googleAllowed,
    closable,
    canSave,
    saveSettings,
    choose,
    typeIdentifier,
    typePassword,
    togglePasswordShown,
    typeEmail,
    removeEntry,
    clearHistory,
    setMode,
    sendCode,
    signIn,
    submit,
    signInWithGoogle,
    cancelGoogle,
    dispose,
  };
}
