// The relay diagnostics list: its display formats and the coalesced load that keeps it current.

import { shallowRef, ref } from 'vue';
import { createCoalesced } from './coalesce.js';
import { UNKNOWN, timeValue } from './formats.js';

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// One row per measurement: a relay measured over two protocols has two rows.
export const diagnosticKey = (row) => `${row?.nodeId ?? ''}\u0000${row?.protocol ?? ''}`;

export const relayName = (row) => row?.name || row?.nodeId || UNKNOWN;

// The small line under the relay's name: region and protocol, the empty ones left out.
export const relayDetail = (row) => [row?.region, row?.protocol].filter((part) => part).join(' · ');

// The catalogue key of the status cell, or null for "—".
export function reachabilityKey(row) {
  if (row?.reachable === true) return 'reachable';
  if (row?.reachable === false) return 'unreachable';
  return null;
}

// Latency and jitter: milliseconds with at most one fraction digit, only for a reachable relay.
export function formatMilliseconds(value, reachable, language) {
  if (reachable !== true || !isNumber(value)) return UNKNOWN;
  return `${new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(value)} ms`;
}

// The lost share (0 to 1) as a percentage with at most one fraction digit.
export function formatPacketLoss(value, language) {
  if (!isNumber(value) || value < 0 || value > 1) return UNKNOWN;
  // Rounded on the percentage, so 0.123 shows 12.3 and not 12.300000000000001 before formatting.
  const percent = Math.round(value * 1000) / 10;
  return `${new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(percent)}%`;
}

// The measurement time as a medium date and a short time in the page language.
export function formatMeasuredAt(text, language) {
  const ms = timeValue(text);
  if (ms === null) return UNKNOWN;
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(ms);
}

// The list with its loading flag and error. Loads coalesce: a load asked for while one runs (a
// quality event during a load) gets one more load after it instead of being dropped, so the list
// always ends up with the latest probe pass.
export function createRelayDiagnostics({ bridge }) {
  const rows = shallowRef([]);
  const loading = ref(false);
  const error = shallowRef(null);
  let disposed = false;

  async function pass() {
    try {
      const next = await bridge.callService('GetRelayDiagnostics');
      if (disposed) return;
      rows.value = Array.isArray(next) ? next : [];
      error.value = null;
    } catch (err) {
      if (!disposed) error.value = err;
    }
  }

  const loader = createCoalesced(pass);

  function load() {
    if (disposed) return Promise.resolve();
    loading.value = true;
    return loader.request().finally(() => {
      loading.value = loader.busy();
    });
  }

  function dispose() {
    disposed = true;
    loader.stop();
  }

  return { rows, loading, error, load, dispose };
}
