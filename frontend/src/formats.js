// Display formats shared by the connection list and the panels: share IDs, times, durations,
// byte counts, latency and transport. "—" stands for an unknown value.

export const UNKNOWN = '—';
const NO_SHARE_ID = '--- --- ---';
const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'];

export const isShareId = (value) => typeof value === 'string' && /^\d{9}$/.test(value);

// "123456789" gives "123 456 789"; anything that is not exactly nine digits gives "--- --- ---".
export function formatShareId(value) {
  return isShareId(value) ? value.replace(/^(\d{3})(\d{3})(\d{3})$/, '$1 $2 $3') : NO_SHARE_ID;
}

// The milliseconds of a time text, or null when it is not a real time. The host writes the zero
// time (year 1) for "never", so only times from the start of 1970 on count.
export function timeValue(text) {
  if (typeof text !== 'string' || text === '') return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) && ms >= 0 ? ms : null;
}

export const isRealTime = (text) => timeValue(text) !== null;

// From connectedAt to closedAt (or `now` while open) as h:mm:ss with at least two digits each and
// no upper limit on hours.
export function formatDuration(connectedAt, closedAt, now = Date.now()) {
  const start = timeValue(connectedAt);
  if (start === null) return UNKNOWN;
  const end = timeValue(closedAt) ?? now;
  if (end < start) return UNKNOWN;
  const seconds = Math.floor((end - start) / 1000);
  const two = (n) => String(n).padStart(2, '0');
  return [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60].map(two).join(':');
}

export function formatBytes(value, language) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return UNKNOWN;
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const number = new Intl.NumberFormat(language, { maximumFractionDigits: unit === 0 ? 0 : 2 }).format(value);
  return `${number} ${BYTE_UNITS[unit]}`;
}

export function formatLatency(rtt, language) {
  if (typeof rtt !== 'number' || !Number.isFinite(rtt) || rtt === 0) return UNKNOWN;
  return `${new Intl.NumberFormat(language, { maximumFractionDigits: 1 }).format(rtt)} ms`;
}

// "p2p" gives "P2P", "relay" with the relay Frankfurt gives "RELAY-Frankfurt"; other values are
// shown as they are.
export function formatTransport(transport, relayName) {
  if (transport === undefined || transport === null || transport === '') return UNKNOWN;
  const word = String(transport)
    .toLowerCase()
    .replace(/[^a-z0-9]/g, '');
  if (word !== 'p2p' && word !== 'relay') return String(transport);
  const relay = typeof relayName === 'string' ? relayName.trim() : '';
  return relay ? `${word.toUpperCase()}-${relay}` : word.toUpperCase();
}
