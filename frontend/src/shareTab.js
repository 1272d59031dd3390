// The share tab's rules and actions over the page-wide workspace state: what may be shared, why
// starting is blocked, the copy marks, the start/stop phases with the share dialog, and the
// answers to incoming sessions. The share itself runs in the service; this only asks and shows.

import { computed, ref, shallowRef, watch } from 'vue';
import { normalizeWord } from './i18n/errors.js';
import { translateStatusWord } from './i18n/hostMessages.js';

// Draws below this bound only: it is the largest multiple of 1,000,000 under 2^32, so every
// remainder modulo 1,000,000 is equally likely.
export const RANDOM_BOUND = 4_294_000_000;
export const COPIED_MS = 1800;

const listOf = (value) => (Array.isArray(value) ? value : []);

// One unsigned 32-bit number from the web view's cryptographic source.
export function drawUint32() {
  return globalThis.crypto.getRandomValues(new Uint32Array(1))[0];
}

// A uniformly drawn six-digit share password (leading zeros kept).
export function randomSharePassword(draw = drawUint32) {
  let value = draw();
  while (value >= RANDOM_BOUND) value = draw();
  return String(value % 1_000_000).padStart(6, '0');
}

export const isSharePassword = (value) => typeof value === 'string' && /^[0-9]{6}$/.test(value);

export const shareableAdapters = (devices) => listOf(devices?.networkAdapters).filter((a) => a?.canBridge === true);
export const j2534DeviceList = (devices) => listOf(devices?.j2534Devices);

// The held J2534 selection as the ID of the device that carries it as an alias, else as held.
export function effectiveJ2534(devices, selected) {
  if (!selected) return selected;
  const owner = j2534DeviceList(devices).find((d) => listOf(d?.aliasIds).includes(selected));
  return owner ? owner.id : selected;
}

// The catalogue key of why starting a share is refused now, or null. `inputs` holds the state,
// stateError, shareEnabled, busy (a share action runs), refreshing, devices, adapter and j2534
// (the effective selection).
export function blockedReason({ state, stateError, shareEnabled, busy, refreshing, devices, adapter, j2534 }) {
  if (shareEnabled || busy) return null;
  if (!state && !stateError) return 'serviceChecking';
  // A failed first read leaves no state: the service is unavailable, not merely unknown.
  if (!state?.controlConnected) return 'serviceUnavailable';
  if (refreshing || !devices) return 'shareScanningDevices';
  const adapters = shareableAdapters(devices);
  const j2534s = j2534DeviceList(devices);
  if (adapter && !adapters.some((a) => a.guid === adapter)) return 'shareSelectionUnavailable';
  if (j2534 && !j2534s.some((d) => d.id === j2534)) return 'shareSelectionUnavailable';
  if (!adapter && !j2534) return adapters.length || j2534s.length ? 'shareSelectDevice' : 'shareNoAvailableDevices';
  return null;
}

const joinParts = (parts) => parts.filter((p) => typeof p === 'string' && p !== '').join(' · ');

export function adapterLabel(adapter, language) {
  const addresses = listOf(adapter.ipv4)
    .map((a) => String(a).split('/')[0])
    .filter(Boolean)
    .join(', ');
  const status = adapter.status ? translateStatusWord(adapter.status, language) : '';
  return joinParts([adapter.name, addresses, status]);
}

export function j2534Label(device) {
  return joinParts([device.name, device.vendor, device.architecture, device.api ? `API ${device.api}` : '']);
}

// The choices of one selection: "do not share", the raw held value when the list lacks it, then
// the list. Each is {value, label, raw}; the first's label is left to the view.
export function selectionChoices(items, selected, valueOf, labelOf) {
  const choices = [{ value: '', label: null, raw: false }];
  if (selected && !items.some((item) => valueOf(item) === selected)) choices.push({ value: selected, label: selected, raw: true });
  for (const item of items) choices.push({ value: valueOf(item), label: labelOf(item), raw: false });
  return choices;
}

const isWaiting = (s) => Boolean(s?.manualAccept) && normalizeWord(s?.status ?? '') === 'waitingaccept';
const isConnected = (s) => normalizeWord(s?.status ?? '') === 'connected';

// The share tab over `ws` (createWorkspaceState) and the page `bridge`. `focusShareButton` returns
// the focus to the share action button; `timers` is for tests.
export function createShareTab(ws, { bridge, focusShareButton = () => {}, timers = globalThis }) {
  const preset = shallowRef(null);
  const copying = ref(null);
  const copied = ref(null);
  const locked = ref(new Set());
  let copiedTimer = null;
  let copyFailure = null;
  let disposed = false;

  const adapters = computed(() => shareableAdapters(ws.devices.value));
  const j2534s = computed(() => j2534DeviceList(ws.devices.value));
  const j2534 = computed(() => effectiveJ2534(ws.devices.value, ws.selectedJ2534.value));
  const busy = computed(() => ws.shareAction.value !== null);

  const blocked = computed(() =>
    blockedReason({
      state: ws.state.value,
      stateError: ws.stateError.value,
      shareEnabled: ws.shareEnabled.value,
      busy: busy.value,
      refreshing: ws.refreshingDevices.value,
      devices: ws.devices.value,
      adapter: ws.selectedAdapter.value,
      j2534: j2534.value,
    }),
  );
  const actionDisabled = computed(() => busy.value || blocked.value !== null);
  const selectionsDisabled = computed(
    () => ws.shareEnabled.value || busy.value || ws.refreshingDevices.value || !ws.devices.value,
  );

  const statusKey = computed(() => {
    if (ws.state.value?.shareOnline) return 'sharing';
    return ws.shareEnabled.value ? 'shareWaiting' : 'shareInactive';
  });

  // The catalogue key of the progress text while a start runs, else null.
  const progressKey = computed(() => {
    if (ws.shareAction.value !== 'start') return null;
    return { downloading: 'downloadingNpcap', installing: 'installingNpcap' }[ws.npcapProgress.value] ?? 'starting';
  });

  const buttonKey = computed(() => {
    switch (ws.shareAction.value) {
      case 'load':
        return 'loading';
      case 'start':
        return progressKey.value;
      case 'stop':
        return 'stopping';
      default:
        return ws.shareEnabled.value ? 'stopShare' : 'startShare';
    }
  });

  const waitingCount = computed(() => ws.incoming.value.filter(isWaiting).length);
  const connectedCount = computed(() => ws.incoming.value.filter(isConnected).length);

  // A new waiting request brings the share tab forward wherever the user is.
  watch(waitingCount, (now, before) => {
    if (now > before) ws.tab.value = 'share';
  });

  function clearCopied() {
    if (copiedTimer !== null) timers.clearTimeout(copiedTimer);
    copiedTimer = null;
    copied.value = null;
  }

  async function copy(kind) {
    if (copying.value) return;
    if (kind === 'id' && !ws.state.value?.shareId) return;
    if (kind === 'password' && (!ws.shareEnabled.value || busy.value || !ws.state.value?.shareRequiresPassword)) return;
    copying.value = kind;
    ws.shareError.value = null;
    try {
      await bridge.callService(kind === 'id' ? 'CopyShareID' : 'CopySharePassword');
      if (disposed) return;
      clearCopied();
      copied.value = kind;
      copiedTimer = timers.setTimeout(() => {
        copiedTimer = null;
        copied.value = null;
      }, COPIED_MS);
    } catch (err) {
      if (!disposed) ws.shareError.value = copyFailure = err;
    } finally {
      copying.value = null;
    }
  }

  // A failed copy speaks of the share as it was: once the share ID, the share's state or its
  // password changes, the line would be stale, so it goes.
  watch(
    () => [ws.state.value?.shareId, ws.shareEnabled.value, ws.state.value?.shareRequiresPassword, ws.state.value?.sharePassword],
    (now, before) => {
      if (!now.some((value, i) => value !== before[i])) return;
      if (copyFailure && ws.shareError.value === copyFailure) ws.shareError.value = null;
      copyFailure = null;
    },
  );

  // Submitting the device form: open the share dialog with the preset, or stop the share.
  async function act() {
    if (actionDisabled.value || preset.value) return;
    ws.shareError.value = null;
    if (!ws.shareEnabled.value) {
      ws.shareAction.value = 'load';
      try {
        const next = await bridge.callService('GetSharePreference');
        if (!disposed) preset.value = next ?? { requiresPassword: false, password: '' };
      } catch (err) {
        if (!disposed) ws.shareError.value = err;
      } finally {
        ws.shareAction.value = null;
      }
      return;
    }
    ws.shareAction.value = 'stop';
    clearCopied();
    try {
      await bridge.callService('StopShare');
    } catch (err) {
      if (!disposed) ws.shareError.value = err;
    }
    try {
      await ws.requestReload();
    } finally {
      ws.shareAction.value = null;
    }
  }

  function shareConfig(password) {
    const held = ws.settings.value;
    return {
      networkAdapterId: ws.selectedAdapter.value || '',
      j2534DeviceId: j2534.value || '',
      password,
      manualAccept: held ? Boolean(held.manualAccept) : false,
      maxConnections: held ? Number(held.maxConnections ?? 0) : 0,
    };
  }

  async function confirm(password) {
    if (actionDisabled.value || ws.shareEnabled.value) return;
    ws.shareAction.value = 'start';
    ws.npcapProgress.value = null;
    ws.shareError.value = null;
    let started = false;
    try {
      await bridge.callService('StartShare', [shareConfig(password)]);
      started = true;
    } catch (err) {
      if (!disposed) ws.shareError.value = err;
    }
    ws.npcapProgress.value = null;
    try {
      await ws.requestReload();
    } finally {
      ws.shareAction.value = null;
    }
    if (started && !disposed) closeDialog();
  }

  function closeDialog() {
    preset.value = null;
    ws.shareError.value = null;
    if (ws.tab.value === 'share') focusShareButton();
  }

  async function answer(sessionId, call) {
    if (locked.value.has(sessionId)) return;
    locked.value = new Set([...locked.value, sessionId]);
    ws.generalError.value = null;
    try {
      await call();
    } catch (err) {
      if (!disposed) ws.generalError.value = err;
    }
    try {
      await ws.requestReload();
    } finally {
      const next = new Set(locked.value);
      next.delete(sessionId);
      locked.value = next;
    }
  }

  const respond = (sessionId, accept) =>
    answer(sessionId, () => bridge.callService('RespondToConnection', [sessionId, Boolean(accept)]));
  const disconnect = (sessionId) => answer(sessionId, () => bridge.callService('Disconnect', [sessionId]));

  function dispose() {
    disposed = true;
    clearCopied();
  }

  return {
    preset,
    copying,
    copied,
    locked,
    adapters,
    j2534s,
    j2534,
    busy,
    blocked,
    actionDisabled,
    selectionsDisabled,
    statusKey,
    progressKey,
    buttonKey,
    waitingCount,
    connectedCount,
    copy,
    act,
    confirm,
    closeDialog,
    respond,
    disconnect,
    dispose,
  };
}
