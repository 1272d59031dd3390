import { describe, expect, it } from 'vitest';
import { SYMBOLS, symbolFor } from '../../src/symbols.js';

const NAMES = [
  'network', 'share', 'monitor', 'account', 'lock', 'eye', 'eye-off', 'settings', 'minimize', 'close', 'trash',
  'refresh', 'diagnostics', 'chip', 'arrow-up', 'arrow-down', 'arrow-left', 'pulse', 'clock', 'chevron', 'more', 'copy',
];

// The absolute points a path visits (M, L, H, V, l, h, v, a end points; z closes), so a symbol
// that leaves the 24 × 24 grid shows.
function points(d) {
  const tokens = d.match(/[a-zA-Z]|-?\d*\.?\d+(?:e-?\d+)?/g);
  const out = [];
  let x = 0;
  let y = 0;
  let command = '';
  let start = [0, 0];
  const take = () => Number(tokens.shift());
  while (tokens.length) {
    if (/[a-zA-Z]/.test(tokens[0])) command = tokens.shift();
    const relative = command === command.toLowerCase();
    const base = relative ? [x, y] : [0, 0];
    switch (command.toLowerCase()) {
      case 'm':
      case 'l':
        x = base[0] + take();
        y = base[1] + take();
        if (command.toLowerCase() === 'm') start = [x, y];
        break;
      case 'h':
        x = base[0] + take();
        break;
      case 'v':
        y = base[1] + take();
        break;
      case 'a':
        for (let i = 0; i < 5; i += 1) take();
        x = base[0] + take();
        y = base[1] + take();
        break;
      case 'c':
        for (let i = 0; i < 4; i += 1) take();
        x = base[0] + take();
        y = base[1] + take();
        break;
      case 's':
        take();
        take();
        x = base[0] + take();
        y = base[1] + take();
        break;
      case 'z':
        [x, y] = start;
        break;
      default:
        throw new Error(`unexpected command ${command} in ${d}`);
    }
    out.push([x, y]);
  }
  return out;
}

describe('the symbol set', () => {
  it('holds exactly the page symbols', () => expect(Object.keys(SYMBOLS).sort()).toEqual([...NAMES].sort()));

  it.each(NAMES)('%s is drawn inside the 24 × 24 grid', (name) => {
    const symbol = symbolFor(name);
    const all = [...symbol.d.flatMap(points), ...(symbol.dots ?? []).map(([cx, cy]) => [cx, cy])];
    expect(all.length).toBeGreaterThan(0);
    for (const [x, y] of all) {
      expect([name, x >= 0 && x <= 24 && y >= 0 && y <= 24]).toEqual([name, true]);
    }
  });

  it('fills only "more": three dots one above the other', () => {
    const filled = NAMES.filter((name) => (symbolFor(name).dots ?? []).length > 0);
    expect(filled).toEqual(['more']);
    const dots = symbolFor('more').dots;
    expect(new Set(dots.map(([cx]) => cx)).size).toBe(1);
    expect(dots.map(([, cy]) => cy)).toEqual([...dots.map(([, cy]) => cy)].sort((a, b) => a - b));
  });

  it.each([['nonexistent'], [''], ['toString'], ['constructor']])('%j draws nothing', (name) =>
    expect(symbolFor(name)).toBeNull(),
  );

  it.each([['j2534'], ['latency'], ['upload'], ['download'], ['transport']])('the frame name %s still draws', (name) =>
    expect(symbolFor(name)).not.toBeNull(),
  );
});
