// The remote store: the bound account's saved connections, its live outgoing sessions, the
// attempts this page started and how they ended. Everything is kept for one account only and
// every result is applied only while the account it was fetched for is still bound.

import { computed, effectScope, reactive, watch } from 'vue';
import { isRealTime, isShareId } from './formats.js';
import { errorCode, isAccessDenied, normalizeWord } from './i18n/errors.js';

export const POLL_MS = 15_000;
const TRANSPORT_FAILURE = 'TransportFailure';

export function hasConnected(session) {
  return normalizeWord(session?.status ?? '') === 'connected' || isRealTime(session?.connectedAt);
}

// "connected", "reconnecting", "closing", or "connecting" for every other status.
export function liveStatus(session) {
  const word = normalizeWord(session?.status ?? '');
  return word === 'connected' || word === 'reconnecting' || word === 'closing' ? word : 'connecting';
}

// Options:
//   bridge: the page bridge;
//   reload(withHistory): requests a state reload, returns a promise that ends with it;
//   reportFailure(shareId, error, routeConflict): an attempt failed;
//   requestPassword(shareId, incorrect): the share wants a (different) password;
//   isVisible(): the remote tab is shown (read reactively);
//   setTimer/clearTimer: timers (the window's by default).
export function createRemoteStore({
  bridge,
  reload,
  reportFailure,
  requestPassword,
  isVisible,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
}) {
  const s = reactive({
    account: null, // {id}
    epoch: 0, // bumped on every account change
    records: new Map(), // share ID -> name
    live: new Map(), // share ID -> SessionInfo
    history: new Map(), // share ID -> newest SessionInfo
    closing: new Map(), // share ID -> {sessionId, manual}
    outcomes: new Map(), // share ID -> {shareId, session, status, error}
    attempts: new Map(), // share ID -> {shareId, passwordProvided, previousSessionId, sessionId, cancelled}
    disconnecting: new Set(), // session IDs
    retries: new Set(), // session IDs
    removing: new Set(), // share IDs
    connected: false,
    statuses: null,
    listError: null,
    recordsGeneration: 0,
  });

  const current = (epoch) => s.account !== null && epoch === s.epoch;

  function setAccount(id) {
    const next = id ? String(id) : null;
    if ((s.account?.id ?? null) === next) return;
    s.account = next ? { id: next } : null;
    s.epoch += 1;
    s.records = new Map();
    s.live = new Map();
    s.history = new Map();
    s.closing = new Map();
    s.outcomes = new Map();
    s.attempts = new Map();
    s.disconnecting = new Set();
    s.retries = new Set();
    s.removing = new Set();
    s.connected = false;
    s.statuses = null;
    s.listError = null;
  }

  function hasActive(shareId) {
    return (
      s.attempts.has(shareId) || s.live.has(shareId) || s.closing.has(shareId) || s.removing.has(shareId)
    );
  }

  function statusOf(shareId) {
    const enabled = s.statuses?.enabled;
    const online = s.statuses?.online;
    return {
      shareEnabled: enabled && Object.hasOwn(enabled, shareId) ? Boolean(enabled[shareId]) : undefined,
      shareOnline: online && Object.hasOwn(online, shareId) ? Boolean(online[shareId]) : undefined,
    };
  }

  function isUnavailable(shareId) {
    if (!s.records.has(shareId)) return false;
    const { shareEnabled, shareOnline } = statusOf(shareId);
    return shareEnabled === false || shareOnline === false;
  }

  async function readRecords() {
    if (!s.account || !s.connected) return;
    const epoch = s.epoch;
    const generation = ++s.recordsGeneration;
    try {
      const list = (await bridge.callService('GetSavedRemoteConnectionRecords')) ?? [];
      if (!current(epoch) || generation !== s.recordsGeneration) return;
      const next = new Map();
      for (const record of list) {
        if (isShareId(record?.shareId) && !next.has(record.shareId)) next.set(record.shareId, record.name ?? '');
      }
      const same =
        next.size === s.records.size &&
        [...next].every(([id, name], i) => {
          const [oldId, oldName] = [...s.records][i];
          return id === oldId && name === oldName;
        });
      if (!same) s.records = next;
      s.listError = null;
    } catch (err) {
      if (current(epoch) && generation === s.recordsGeneration) s.listError = err;
    }
  }

  // Ends a connection that the page no longer follows: a settled session or a vanished attempt.
  function handleEnd(shareId, record, manual) {
    const attempt = s.attempts.get(shareId);
    s.attempts.delete(shareId);
    const reason = record?.reason || TRANSPORT_FAILURE;
    const counts = !manual && normalizeWord(record?.status ?? '') === 'failed';
    if (attempt && isAccessDenied(reason)) {
      requestPassword(shareId, attempt.passwordProvided);
      return;
    }
    const connected = record ? hasConnected(record) : false;
    if (connected || s.records.has(shareId)) {
      // Only a failure carries its reason onto the row: a plain end shows no error line.
      s.outcomes.set(shareId, {
        shareId,
        session: record ?? null,
        status: counts ? 'connectionFailed' : 'disconnected',
        error: counts ? reason : null,
      });
      if (connected && !s.records.has(shareId)) readRecords();
      return;
    }
    if (!manual) reportFailure(shareId, reason, record?.routeConflict ?? null);
  }

  async function disconnectSession(shareId, session) {
    if (!s.account || s.disconnecting.has(session.id) || liveStatus(session) === 'closing') return;
    const epoch = s.epoch;
    s.disconnecting.add(session.id);
    try {
      await bridge.callService('Disconnect', [session.id]);
      if (current(epoch)) reload(true);
    } catch (err) {
      if (!current(epoch)) return;
      await reload(true);
      if (!current(epoch)) return;
      s.disconnecting.delete(session.id);
      if (s.live.get(shareId)?.id !== session.id) return;
      // The code, not the shown text: translations of the text change, the code word does not.
      if (!s.connected && errorCode(err) === 'serviceUnavailable') {
        s.retries.add(session.id);
        return;
      }
      const attempt = s.attempts.get(shareId);
      if (attempt) attempt.cancelled = false;
      reportFailure(shareId, err, null);
    }
  }

  function sync(sessions, connected, history) {
    if (!s.account) return;
    s.connected = Boolean(connected);
    const old = s.live;
    const live = new Map();
    for (const session of sessions ?? []) {
      if (isShareId(session?.shareId) && !live.has(session.shareId)) live.set(session.shareId, session);
    }
    s.live = live;

    const byId = new Map();
    if (history) {
      const latest = new Map();
      for (const entry of history) {
        if (!isShareId(entry?.shareId)) continue;
        if (!latest.has(entry.shareId)) latest.set(entry.shareId, entry);
        if (entry.id && !byId.has(entry.id)) byId.set(entry.id, entry);
      }
      s.history = latest;
    }

    for (const [shareId, before] of old) {
      const now = live.get(shareId);
      if (now && now.id === before.id) continue;
      const manual =
        s.disconnecting.has(before.id) || s.retries.has(before.id) || Boolean(s.attempts.get(shareId)?.cancelled);
      s.retries.delete(before.id);
      s.disconnecting.delete(before.id);
      s.closing.set(shareId, { sessionId: before.id, manual });
    }

    if (history) {
      for (const [shareId, entry] of [...s.closing]) {
        s.closing.delete(shareId);
        if (live.has(shareId)) continue;
        const manual = entry.manual || Boolean(s.attempts.get(shareId)?.cancelled);
        handleEnd(shareId, byId.get(entry.sessionId) ?? null, manual);
      }
      for (const [shareId, attempt] of [...s.attempts]) {
        if (live.has(shareId)) continue;
        const record = (attempt.sessionId && byId.get(attempt.sessionId)) || s.history.get(shareId);
        if (record && record.id !== attempt.previousSessionId) handleEnd(shareId, record, attempt.cancelled);
      }
    }

    let newConnection = false;
    for (const [shareId, session] of live) {
      const attempt = s.attempts.get(shareId);
      if (attempt) attempt.sessionId = session.id;
      if (s.retries.has(session.id)) {
        // A disconnect that failed while the control link was down waits for the link.
        if (s.connected) {
          s.retries.delete(session.id);
          disconnectSession(shareId, session);
        }
      } else if (attempt?.cancelled) {
        disconnectSession(shareId, session);
      } else if (hasConnected(session)) {
        s.attempts.delete(shareId);
        const before = old.get(shareId);
        if (!before || before.id !== session.id || !hasConnected(before)) newConnection = true;
      }
    }
    if (newConnection) readRecords();
  }

  async function connect(shareId, password = '') {
    if (!s.account || hasActive(shareId)) return false;
    const epoch = s.epoch;
    s.attempts.set(shareId, {
      shareId,
      passwordProvided: password !== '',
      previousSessionId: s.history.get(shareId)?.id ?? null,
      sessionId: null,
      cancelled: false,
    });
    const attempt = s.attempts.get(shareId);
    s.outcomes.delete(shareId);
    try {
      await bridge.callService('Connect', [shareId, password]);
    } catch (err) {
      if (current(epoch) && s.attempts.get(shareId) === attempt && !attempt.sessionId) {
        s.attempts.delete(shareId);
        if (!attempt.cancelled && isAccessDenied(err)) {
          requestPassword(shareId, attempt.passwordProvided);
        } else if (!attempt.cancelled) {
          if (s.records.has(shareId)) {
            s.outcomes.set(shareId, { shareId, session: null, status: 'connectionFailed', error: err });
          }
          reportFailure(shareId, err, null);
        }
      }
    }
    if (current(epoch)) reload(true);
    return true;
  }

  function cancel(shareId) {
    const attempt = s.attempts.get(shareId);
    if (attempt) attempt.cancelled = true;
    const session = s.live.get(shareId);
    if (session) disconnectSession(shareId, session);
  }

  async function rename(shareId, name) {
    if (!s.account || !s.records.has(shareId)) throw new Error('RemoteConnectionNotFound');
    const epoch = s.epoch;
    await bridge.callService('RenameSavedRemoteConnection', [shareId, name]);
    if (!current(epoch)) return;
    s.recordsGeneration += 1;
    s.records.set(shareId, name);
    s.listError = null;
    readRecords();
  }

  async function remove(shareId) {
    if (!s.account || !s.records.has(shareId)) throw new Error('RemoteConnectionNotFound');
    if (hasActive(shareId)) throw new Error('RemoteConnectionInUse');
    const epoch = s.epoch;
    s.removing.add(shareId);
    try {
      await bridge.callService('RemoveSavedRemoteConnection', [shareId]);
      if (!current(epoch)) return;
      s.recordsGeneration += 1;
      s.records.delete(shareId);
      s.outcomes.delete(shareId);
      s.listError = null;
      readRecords();
    } finally {
      if (current(epoch)) s.removing.delete(shareId);
    }
  }

  function rowFor(shareId) {
    const saved = s.records.has(shareId);
    const row = { shareId, saved, ...statusOf(shareId), session: null, error: null };
    if (saved) row.name = s.records.get(shareId);
    const session = s.live.get(shareId);
    const attempt = s.attempts.get(shareId);
    if (session) {
      row.session = session;
      row.status = liveStatus(session);
      row.busy =
        s.disconnecting.has(session.id) || s.retries.has(session.id) || Boolean(attempt?.cancelled);
    } else if (s.closing.has(shareId)) {
      row.status = 'closing';
      row.busy = true;
    } else if (attempt) {
      row.status = 'connecting';
      row.busy = attempt.cancelled;
    } else {
      const outcome = s.outcomes.get(shareId);
      row.status = outcome?.status ?? 'disconnected';
      row.session = outcome?.session ?? null;
      row.error = outcome?.error ?? null;
      row.busy = s.removing.has(shareId);
    }
    return row;
  }

  const rows = computed(() => {
    const ids = [];
    for (const [shareId, session] of s.live) {
      if (hasConnected(session) && !s.records.has(shareId)) ids.push(shareId);
    }
    ids.push(...s.records.keys());
    return ids.map(rowFor);
  });

  const pending = computed(() => {
    const shown = new Set(rows.value.map((row) => row.shareId));
    return [...s.attempts.values()]
      .filter((attempt) => !shown.has(attempt.shareId))
      .map((attempt) => {
        const session = s.live.get(attempt.shareId);
        return {
          shareId: attempt.shareId,
          cancelled: attempt.cancelled,
          reconnecting: Boolean(session) && liveStatus(session) === 'reconnecting',
        };
      });
  });

  // The two polls, restarted (never duplicated) whenever what they depend on changes.
  const scope = effectScope();
  let recordsTimer = null;
  let statusTimer = null;
  let statusChain = 0;
  scope.run(() => {
    watch(
      () => [s.epoch, s.connected, Boolean(isVisible())],
      () => {
        if (recordsTimer !== null) clearTimer(recordsTimer);
        recordsTimer = null;
        if (!s.account || !s.connected) return;
        readRecords();
        if (!isVisible()) return;
        const tick = () => {
          readRecords();
          recordsTimer = setTimer(tick, POLL_MS);
        };
        recordsTimer = setTimer(tick, POLL_MS);
      },
      { immediate: true },
    );
    watch(
      () => [s.epoch, [...s.records.keys()].join(','), s.connected, Boolean(isVisible())],
      () => {
        statusChain += 1;
        if (statusTimer !== null) clearTimer(statusTimer);
        statusTimer = null;
        if (!s.account || !s.connected || s.records.size === 0) {
          s.statuses = null;
          return;
        }
        if (!isVisible()) return;
        const chain = statusChain;
        const epoch = s.epoch;
        const step = async () => {
          let result = null;
          try {
            result = await bridge.callService('GetRemoteShareStatuses', [[...s.records.keys()]]);
          } catch {
            result = null;
          }
          if (chain !== statusChain) return;
          if (current(epoch)) s.statuses = result ?? null;
          statusTimer = setTimer(step, POLL_MS);
        };
        step();
      },
      { immediate: true },
    );
  });

  function dispose() {
    scope.stop();
    statusChain += 1;
    if (recordsTimer !== null) clearTimer(recordsTimer);
    if (statusTimer !== null) clearTimer(statusTimer);
  }

  return {
    get accountId() {
      return s.account?.id ?? null;
    },
    rows,
    pending,
    get listError() {
      return s.listError;
    },
    setAccount,
    sync,
    connect,
    cancel,
    rename,
    remove,
    hasActive,
    isUnavailable,
    dispose,
    // For the panel and the tests: the raw picture.
    state: s,
  };
}
