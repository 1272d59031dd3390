import { describe, expect, it } from 'vitest';
import {
  createRelayDiagnostics,
  diagnosticKey,
  formatMeasuredAt,
  formatMilliseconds,
  formatPacketLoss,
  reachabilityKey,
  relayDetail,
  relayName,
} from '../../src/relayDiagnostics.js';
import { fakeBridge, settle } from './fakeBridge.js';

describe('a diagnostics row', () => {
  it.each([
    ['named', { nodeId: 'n1', name: 'Frankfurt', region: 'eu', protocol: 'quic' }, 'Frankfurt', 'eu · quic'],
    ['unnamed', { nodeId: 'n1', name: '', region: '', protocol: 'tcp' }, 'n1', 'tcp'],
    ['without protocol', { nodeId: 'n2', name: 'Oslo', region: 'eu-north' }, 'Oslo', 'eu-north'],
    ['bare', { nodeId: 'n3' }, 'n3', ''],
  ])('%s: relay cell and its small line', (_name, row, shown, detail) => {
    expect([relayName(row), relayDetail(row)]).toEqual([shown, detail]);
  });

  it('is keyed by node and protocol, so one relay over two protocols gives two rows', () => {
    const keys = [
      { nodeId: 'n1', protocol: 'quic' },
      { nodeId: 'n1', protocol: 'tcp' },
      { nodeId: 'n1q', protocol: 'uic' },
    ].map(diagnosticKey);
    expect(new Set(keys).size).toBe(3);
  });

  it.each([
    [true, 'reachable'],
    [false, 'unreachable'],
    [undefined, null],
    [null, null],
  ])('reachable %j gives the status %j', (reachable, key) => expect(reachabilityKey({ reachable })).toBe(key));
});

describe('diagnostics formats', () => {
  it.each([
    [12, true, 'en-US', '12 ms'],
    [12.34, true, 'en-US', '12.3 ms'],
    [12.36, true, 'ru-RU', '12,4 ms'],
    [0, true, 'en-US', '0 ms'],
    [12, false, 'en-US', '—'],
    [12, undefined, 'en-US', '—'],
    [undefined, true, 'en-US', '—'],
    [Number.NaN, true, 'en-US', '—'],
  ])('latency %j (reachable %j, %s) reads %s', (value, reachable, language, shown) =>
    expect(formatMilliseconds(value, reachable, language)).toBe(shown),
  );

  it.each([
    [0, 'en-US', '0%'],
    [0.123, 'en-US', '12.3%'],
    [0.1234, 'ru-RU', '12,3%'],
    [0.0005, 'en-US', '0.1%'],
    [1, 'en-US', '100%'],
    [-0.01, 'en-US', '—'],
    [1.01, 'en-US', '—'],
    [undefined, 'en-US', '—'],
    ['0.5', 'en-US', '—'],
  ])('packet loss %j (%s) reads %s', (value, language, shown) => expect(formatPacketLoss(value, language)).toBe(shown));

  it.each([
    ['2026-03-05T14:07:00Z', 'en-US'],
    ['2026-03-05T14:07:00Z', 'ru-RU'],
    ['2026-03-05T14:07:00Z', 'zh-CN'],
  ])('the measurement time %s is a medium date and short time in %s', (value, language) => {
    const expected = new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' }).format(
      Date.parse(value),
    );
    expect(formatMeasuredAt(value, language)).toBe(expected);
  });

  it('writes the date in the page language, not one fixed form', () => {
    const when = '2026-03-05T14:07:00Z';
    const shown = ['en-US', 'ru-RU', 'zh-CN'].map((language) => formatMeasuredAt(when, language));
    expect(new Set(shown).size).toBe(3);
    expect(shown[0]).toMatch(/Mar/);
    expect(shown[1]).toMatch(/мар/);
    expect(shown[2]).toMatch(/2026年3月5日/);
  });

  it.each([[undefined], [''], ['0001-01-01T00:00:00Z'], ['not a time']])('measurement time %j reads —', (value) =>
    expect(formatMeasuredAt(value, 'en-US')).toBe('—'),
  );
});

describe('the diagnostics load', () => {
  const first = [{ nodeId: 'n1', protocol: 'quic', reachable: true }];
  const second = [...first, { nodeId: 'n2', protocol: 'tcp', reachable: false }];

  it('takes null as an empty list and keeps a failure as the error', async () => {
    const bridge = fakeBridge({ GetRelayDiagnostics: null });
    const list = createRelayDiagnostics({ bridge });
    await list.load();
    expect([list.rows.value, list.error.value]).toEqual([[], null]);
    bridge.handlers.GetRelayDiagnostics = () => {
      throw new Error('ControlDisconnected');
    };
    await list.load();
    expect(list.error.value.message).toBe('ControlDisconnected');
    bridge.handlers.GetRelayDiagnostics = second;
    await list.load();
    expect([list.rows.value, list.error.value, list.loading.value]).toEqual([second, null, false]);
  });

  it('loads once more after a load when a quality event asked during it, and not more', async () => {
    const bridge = fakeBridge({ GetRelayDiagnostics: first });
    const list = createRelayDiagnostics({ bridge });
    bridge.hold('GetRelayDiagnostics');
    const running = list.load();
    await settle();
    expect(list.loading.value).toBe(true);
    // Two events while the first load runs: the probe pass they announce must still be shown.
    bridge.handlers.GetRelayDiagnostics = second;
    list.load();
    list.load();
    await bridge.release('GetRelayDiagnostics', null, first);
    await running;
    expect(bridge.count('GetRelayDiagnostics')).toBe(2);
    expect(list.rows.value).toEqual(second);
    expect(list.loading.value).toBe(false);
  });

  it('starts no load after it is disposed', async () => {
    const bridge = fakeBridge({ GetRelayDiagnostics: first });
    const list = createRelayDiagnostics({ bridge });
    list.dispose();
    await list.load();
    expect(bridge.count('GetRelayDiagnostics')).toBe(0);
  });
});
