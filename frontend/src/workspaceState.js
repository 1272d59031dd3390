// The page-wide state of the workspace: the last application state, device lists and settings,
// the errors, the tab and dialogs, and the work that keeps them current: the coalesced state
// reload, the device refresh, the events, account binding and sign-out. It holds no business
// state of its own; every fact comes from the service.

import { computed, ref, shallowRef, watch } from 'vue';
import { createCoalesced } from './coalesce.js';
import { isShareId } from './formats.js';
import { createRemoteStore } from './remoteStore.js';

// Events after which the whole state is read again.
export const RELOAD_EVENTS = [
  'control:status',
  'share:status',
  'share:request',
  'share:resources',
  'session:created',
  'session:updated',
  'session:traffic',
  'network:quality',
  'app:icon',
];
const NPCAP_WORDS = ['downloading', 'installing'];

const listOrEmpty = (value) => (Array.isArray(value) ? value : []);

// Options: bridge, language (the language state), theme (from createTheme), and the focus hooks
// the frame provides: focusSignIn() and focusRemoteInput().
export function createWorkspaceState({ bridge, language, theme, focusSignIn = () => {}, focusRemoteInput = () => {} }) {
  // Records and errors are held as they are (shallow refs): the page compares them by identity.
  const state = shallowRef(null);
  const devices = shallowRef(null);
  const settings = shallowRef(null);
  const selectedAdapter = ref('');
  const selectedJ2534 = ref('');
  const remoteInput = ref('');
  const passwordQueue = shallowRef([]);
  const recordDialog = shallowRef(null);
  const tab = ref('share');
  const dialog = ref(null);
  const signingOut = ref(false);
  const refreshingDevices = ref(false);
  const shareAction = ref(null);
  const npcapProgress = ref(null);
  const stateError = shallowRef(null);
  const deviceError = shallowRef(null);
  const shareError = shallowRef(null);
  const attemptError = shallowRef(null);
  const generalError = shallowRef(null);
  const onlineFilterError = shallowRef(null);
  const pendingOnlineSave = shallowRef(null);

  let historyWanted = true;
  let historyLoaded = false;
  let generation = 0;
  let signOutInProgress = false;
  let unmounted = false;
  let boundAccount = null;
  const unsubscribe = [];

  const account = computed(() => (state.value?.userLoggedIn ? (state.value.user?.id ?? null) : null));
  const accountName = computed(() => state.value?.user?.username || state.value?.user?.email || '');
  const shareEnabled = computed(() => Boolean(state.value?.shareEnabled ?? state.value?.shareOnline ?? false));
  const incoming = computed(() => listOrEmpty(state.value?.incomingSessions));

  const remote = createRemoteStore({
    bridge,
    reload: (withHistory) => requestReload(withHistory),
    reportFailure: (shareId, reason, routeConflict) => {
      attemptError.value = { shareId, reason, routeConflict: routeConflict ?? null };
    },
    requestPassword,
    isVisible: () => tab.value === 'remote',
  });

  function requestPassword(shareId, incorrect) {
    if (unmounted || !remote.accountId) return;
    if (passwordQueue.value.some((prompt) => prompt.shareId === shareId)) return;
    passwordQueue.value = [...passwordQueue.value, { shareId, incorrect: Boolean(incorrect) }];
  }

  function bindAccount(id) {
    const next = id ? String(id) : null;
    if (next === boundAccount) return;
    if (boundAccount !== null) remoteInput.value = '';
    boundAccount = next;
    remote.setAccount(next);
    historyLoaded = false;
    attemptError.value = null;
    onlineFilterError.value = null;
    passwordQueue.value = [];
    recordDialog.value = null;
  }

  async function reloadPass() {
    const withHistory = historyWanted;
    const passGeneration = generation;
    historyWanted = false;
    let next;
    try {
      next = await bridge.callService('GetAppState');
    } catch (err) {
      if (!unmounted && passGeneration === generation) stateError.value = err;
      return;
    }
    if (unmounted || passGeneration !== generation || !next) return;
    bindAccount(next.userLoggedIn ? (next.user?.id ?? null) : null);
    const outgoing = next.userLoggedIn ? listOrEmpty(next.outgoingSessions) : [];
    const before = state.value?.userLoggedIn ? listOrEmpty(state.value.outgoingSessions) : [];
    const vanished = before.some((old) => !outgoing.some((now) => now.id === old.id));
    state.value = next;
    let history = null;
    if (next.userLoggedIn && (withHistory || !historyLoaded || vanished)) {
      try {
        history = listOrEmpty(await bridge.callService('GetConnectionHistory'));
        if (passGeneration !== generation) return;
        historyLoaded = true;
      } catch {
        historyLoaded = false;
        history = null;
      }
    }
    if (unmounted || passGeneration !== generation) return;
    remote.sync(outgoing, Boolean(next.controlConnected), history);
    stateError.value = null;
    if (shareEnabled.value && next.shareConfig) {
      selectedAdapter.value = next.shareConfig.networkAdapterId ?? '';
      selectedJ2534.value = next.shareConfig.j2534DeviceId ?? '';
    }
  }

  const reloader = createCoalesced(reloadPass);

  // A coalesced, single-flight read of the application state; with history, the next pass also
  // reads the connection history.
  function requestReload(withHistory = false) {
    if (unmounted) return Promise.resolve();
    if (withHistory) historyWanted = true;
    return reloader.request();
  }

  async function devicePass() {
    refreshingDevices.value = true;
    deviceError.value = null;
    try {
      devices.value = await bridge.callService('RefreshDevices');
    } catch (err) {
      if (unmounted) return;
      deviceError.value = err;
      const [adapters, j2534] = await Promise.allSettled([
        bridge.callService('ListNetworkAdapters'),
        bridge.callService('ListJ2534Devices'),
      ]);
      if (unmounted) return;
      devices.value = {
        networkAdapters: adapters.status === 'fulfilled' ? listOrEmpty(adapters.value) : null,
        j2534Devices: j2534.status === 'fulfilled' ? listOrEmpty(j2534.value) : null,
      };
    }
  }

  // Device refreshes coalesce like the state reload: a device change that arrives while a refresh
  // runs gets one more refresh after it, since the watcher reports a change only once.
  const deviceRefresher = createCoalesced(devicePass);

  function refreshDevices() {
    if (unmounted) return Promise.resolve();
    refreshingDevices.value = true;
    return deviceRefresher.request().finally(() => {
      refreshingDevices.value = deviceRefresher.busy();
    });
  }

  function applySettings(next) {
    settings.value = next ?? null;
    if (next?.language) language.setPreference(next.language);
    theme.apply(next?.theme);
  }

  // A window or browser call; a failure shows in the alert line.
  function shell(method, args = []) {
    return bridge.call(method, args).catch((err) => {
      stateError.value = err;
    });
  }

  function completeSignOut() {
    if (!signOutInProgress) return;
    signOutInProgress = false;
    generation += 1;
    bindAccount(null);
    if (state.value?.userLoggedIn) {
      const { user: _user, loginError: _loginError, ...rest } = state.value;
      state.value = { ...rest, userLoggedIn: false, remoteOnlyOnline: false, outgoingSessions: [] };
    }
    dialog.value = null;
    tab.value = 'remote';
    focusSignIn();
  }

  async function signOut() {
    if (signingOut.value) return;
    signingOut.value = true;
    signOutInProgress = true;
    try {
      await bridge.callService('Logout');
      completeSignOut();
    } catch (err) {
      generalError.value = err;
    } finally {
      signingOut.value = false;
      signOutInProgress = false;
      requestReload();
    }
  }

  watch(
    () => state.value?.userLoggedIn,
    (now, before) => {
      if (now === before) return;
      if (!now && before) {
        if (signOutInProgress) completeSignOut();
        else if (dialog.value === 'account') dialog.value = null;
      } else if (now && tab.value === 'remote' && dialog.value === null) {
        focusRemoteInput();
      }
    },
  );

  // The connect rule: the share ID may be connected now.
  function canConnect(shareId) {
    return (
      Boolean(remote.accountId) &&
      Boolean(state.value?.controlConnected) &&
      isShareId(shareId) &&
      shareId !== state.value?.shareId &&
      !remote.hasActive(shareId) &&
      !remote.isUnavailable(shareId)
    );
  }

  function connect(shareId, password = '') {
    if (!canConnect(shareId)) return false;
    attemptError.value = null;
    remote.connect(shareId, password);
    return true;
  }

  const onlyOnline = computed(() =>
    pendingOnlineSave.value ? pendingOnlineSave.value.enabled : Boolean(state.value?.remoteOnlyOnline),
  );

  async function setOnlyOnline(enabled) {
    const accountId = remote.accountId;
    if (!accountId || pendingOnlineSave.value || enabled === onlyOnline.value) return;
    const save = { accountId, enabled };
    pendingOnlineSave.value = save;
    onlineFilterError.value = null;
    try {
      await bridge.callService('SetRemoteOnlyOnline', [accountId, enabled]);
      if (state.value?.user?.id === accountId) state.value = { ...state.value, remoteOnlyOnline: enabled };
      await requestReload();
    } catch (err) {
      if (pendingOnlineSave.value === save && remote.accountId === accountId) onlineFilterError.value = err;
    } finally {
      if (pendingOnlineSave.value === save) pendingOnlineSave.value = null;
    }
  }

  // The prompt shown: the first queued one, while no page dialog is open.
  const currentPrompt = computed(() => (dialog.value === null ? (passwordQueue.value[0] ?? null) : null));

  function closePrompt(shareId) {
    if (passwordQueue.value[0]?.shareId === shareId) passwordQueue.value = passwordQueue.value.slice(1);
  }

  function confirmPrompt(shareId, password) {
    if (passwordQueue.value[0]?.shareId !== shareId || !canConnect(shareId)) return false;
    passwordQueue.value = passwordQueue.value.slice(1);
    return connect(shareId, password);
  }

  function mount() {
    for (const name of RELOAD_EVENTS) unsubscribe.push(bridge.on(name, () => requestReload()));
    unsubscribe.push(
      bridge.on('user:status', () => {
        generation += 1;
        bindAccount(null);
        requestReload();
      }),
      bridge.on('session:closed', () => requestReload(true)),
      bridge.on('device:changed', () => refreshDevices()),
      bridge.on('share:npcap-progress', (word) => {
        if (shareAction.value === 'start' && selectedAdapter.value && NPCAP_WORDS.includes(word)) {
          npcapProgress.value = word;
        }
      }),
      bridge.on('app:error', (payload) => {
        if (payload) generalError.value = payload;
      }),
    );
    requestReload();
    refreshDevices();
    bridge
      .callService('GetSettings')
      .then((next) => {
        if (!unmounted) applySettings(next);
      })
      .catch((err) => {
        if (!unmounted) stateError.value = err;
      });
    bridge.callService('PrepareJ2534Installation').catch(() => {});
  }

  function unmount() {
    unmounted = true;
    remote.setAccount(null);
    remote.dispose();
    reloader.stop();
    deviceRefresher.stop();
    for (const off of unsubscribe.splice(0)) off();
  }

  return {
    state,
    devices,
    settings,
    selectedAdapter,
    selectedJ2534,
    remoteInput,
    passwordQueue,
    recordDialog,
    tab,
    dialog,
    signingOut,
    refreshingDevices,
    shareAction,
    npcapProgress,
    stateError,
    deviceError,
    shareError,
    attemptError,
    generalError,
    onlineFilterError,
    pendingOnlineSave,
    account,
    accountName,
    shareEnabled,
    incoming,
    onlyOnline,
    currentPrompt,
    remote,
    requestReload,
    refreshDevices,
    applySettings,
    shell,
    signOut,
    canConnect,
    connect,
    setOnlyOnline,
    requestPassword,
    closePrompt,
    confirmPrompt,
    mount,
    unmount,
  };
}
