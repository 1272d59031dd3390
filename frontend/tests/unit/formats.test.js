import { describe, expect, it } from 'vitest';
import {
  formatBytes,
  formatDuration,
  formatLatency,
  formatShareId,
  formatTransport,
  isRealTime,
} from '../../src/formats.js';

describe('share IDs', () => {
  it.each([
    ['123456789', '123 456 789'],
    ['12345678', '--- --- ---'],
    ['1234567890', '--- --- ---'],
    ['12345678a', '--- --- ---'],
    ['', '--- --- ---'],
    [undefined, '--- --- ---'],
    [123456789, '--- --- ---'],
  ])('%j reads %s', (value, shown) => expect(formatShareId(value)).toBe(shown));
});

describe('time values', () => {
  it.each([
    ['2026-12-16T10:00:00Z', true],
    ['1970-01-01T00:00:00Z', true],
    ['0001-01-01T00:00:00Z', false],
    ['1969-12-31T23:59:59Z', false],
    ['not a time', false],
    ['', false],
    [undefined, false],
  ])('%j is a time: %s', (value, real) => expect(isRealTime(value)).toBe(real));
});

describe('connection duration', () => {
  const now = Date.parse('2026-12-16T12:00:00Z');
  it.each([
    ['three days ago, still open', '2026-12-13T12:00:00Z', '', '72:00:00'],
    ['with an end', '2026-12-16T11:58:55Z', '2026-12-16T11:59:59.900Z', '00:01:04'],
    ['a zero end counts as open', '2026-12-16T11:59:51Z', '0001-01-01T00:00:00Z', '00:00:09'],
    ['a zero start', '0001-01-01T00:00:00Z', '', '—'],
    ['no start', undefined, undefined, '—'],
    ['end before start', '2026-12-16T11:00:00Z', '2026-12-16T10:00:00Z', '—'],
    ['over a hundred hours', '2026-12-10T07:59:59Z', '', '148:00:01'],
  ])('%s', (_, from, to, shown) => expect(formatDuration(from, to, now)).toBe(shown));
});

describe('byte counts', () => {
  it.each([
    [999, 'en-US', '999 B'],
    [1000, 'en-US', '1 KB'],
    [1234567, 'en-US', '1.23 MB'],
    [1234567, 'ru-RU', '1,23 MB'],
    [1_500_000_000_000_000_000_000, 'en-US', '1,500 EB'],
    [0, 'en-US', '0 B'],
    [-1, 'en-US', '—'],
    [Number.NaN, 'en-US', '—'],
    [Infinity, 'en-US', '—'],
    [undefined, 'en-US', '—'],
  ])('%s in %s reads %s', (value, language, shown) => expect(formatBytes(value, language)).toBe(shown));
});

describe('latency', () => {
  it.each([
    [12.34, 'en-US', '12.3 ms'],
    [12.36, 'ru-RU', '12,4 ms'],
    [40, 'en-US', '40 ms'],
    [0, 'en-US', '—'],
    [undefined, 'en-US', '—'],
  ])('%s in %s reads %s', (rtt, language, shown) => expect(formatLatency(rtt, language)).toBe(shown));
});

describe('transport', () => {
  it.each([
    ['p2p', '', 'P2P'],
    ['P2P', 'Frankfurt', 'P2P-Frankfurt'],
    ['Relay', ' Frankfurt ', 'RELAY-Frankfurt'],
    ['relay', '   ', 'RELAY'],
    ['direct', 'Frankfurt', 'direct'],
    ['', 'Frankfurt', '—'],
    [undefined, undefined, '—'],
  ])('%j with relay %j reads %s', (transport, relay, shown) =>
    expect(formatTransport(transport, relay)).toBe(shown));
});
