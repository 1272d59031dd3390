// The page's symbol table: each symbol as stroked paths and filled dots on a 24 × 24 grid.

const circle = (cx, cy, r) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0z`;

// name -> {d: stroked paths, dots: filled circles [cx, cy, r]}
export const SYMBOLS = {
  network: { d: [circle(12, 5, 2.2), circle(5, 19, 2.2), circle(19, 19, 2.2), 'M12 7.2V12', 'M5 16.8V12h14v4.8'] },
  share: {
    d: [circle(18, 5, 2.8), circle(6, 12, 2.8), circle(18, 19, 2.8), 'M8.5 13.4l7 4.2', 'M15.5 6.4l-7 4.2'],
  },
  monitor: { d: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'] },
  account: { d: [circle(12, 8, 4), 'M4 21a8 8 0 0 1 16 0'] },
  lock: { d: ['M5 11h14v10H5z', 'M8 11V8a4 4 0 0 1 8 0v3', 'M12 15v2'] },
  eye: { d: ['M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z', circle(12, 12, 3)] },
  'eye-off': {
    d: [
      'M10.6 5.1A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17 17 0 0 1-2.9 3.8',
      'M6.6 6.6C3.8 8.4 2 12 2 12s3.6 7 10 7a9.6 9.6 0 0 0 5.4-1.6',
      'M9.9 9.9a3 3 0 0 0 4.2 4.2',
      'M3 3l18 18',
    ],
  },
  settings: {
    d: [
      circle(12, 12, 3.5),
      'M19.4 13.5l1.9 1.5-2 3.4-2.3-.9a7.6 7.6 0 0 1-2.2 1.3L14.5 21h-4l-.4-2.2a7.6 7.6 0 0 1-2.2-1.3l-2.3.9-2-3.4 1.9-1.5a7.8 7.8 0 0 1 0-2.9L3.6 9.1l2-3.4 2.3.9a7.6 7.6 0 0 1 2.2-1.3L10.5 3h4l.4 2.2a7.6 7.6 0 0 1 2.2 1.3l2.3-.9 2 3.4-1.9 1.5a7.8 7.8 0 0 1 0 3z',
    ],
  },
  minimize: { d: ['M5 12h14'] },
  close: { d: ['M6 6l12 12', 'M18 6L6 18'] },
  trash: { d: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 14h10l1-14', 'M10 11v6', 'M14 11v6'] },
  refresh: { d: ['M20 11a8 8 0 0 0-14.3-4.9L4 8', 'M4 3v5h5', 'M4 13a8 8 0 0 0 14.3 4.9L20 16', 'M20 21v-5h-5'] },
  diagnostics: { d: ['M8 3v5', 'M16 3v5', 'M6 8h12v3a6 6 0 0 1-12 0z', 'M12 17v2a2 2 0 0 0 2 2h4'] },
  chip: {
    d: [
      'M7 7h10v10H7z',
      'M10 10h4v4h-4z',
      'M10 3v4',
      'M14 3v4',
      'M10 17v4',
      'M14 17v4',
      'M3 10h4',
      'M3 14h4',
      'M17 10h4',
      'M17 14h4',
    ],
  },
  'arrow-up': { d: ['M12 19V5', 'M6 11l6-6 6 6'] },
  'arrow-down': { d: ['M12 5v14', 'M6 13l6 6 6-6'] },
  'arrow-left': { d: ['M19 12H5', 'M11 6l-6 6 6 6'] },
  pulse: { d: ['M3 12h4l3-7 4 14 3-7h4'] },
  clock: { d: [circle(12, 12, 9), 'M12 7v5l3.5 2'] },
  chevron: { d: ['M6 9l6 6 6-6'] },
  more: {
    d: [],
    dots: [
      [12, 5, 1.8],
      [12, 12, 1.8],
      [12, 19, 1.8],
    ],
  },
  copy: { d: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'] },
};

// Names the frame used before the full set; they draw the symbol of the same meaning.
export const SYMBOL_ALIASES = { j2534: 'diagnostics', latency: 'clock', upload: 'arrow-up', download: 'arrow-down', transport: 'pulse' };

// The drawing of `name` ({d, dots}), or null for a name not in the table.
// Only the table's own names count: "toString" and kin are not symbols.
export function symbolFor(name) {
  const own = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : null);
  return own(SYMBOLS, name) ?? own(SYMBOLS, own(SYMBOL_ALIASES, name)) ?? null;
}
