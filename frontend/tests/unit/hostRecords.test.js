// The page's fixtures have the shape the host writes: every key a fixture uses is one the host's
// golden records (src/workspace/testdata/page) carry, and every key the host always writes is in
// the fixture, at every level of nesting.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const read = (path) => JSON.parse(readFileSync(new URL(path, import.meta.url), 'utf8'));
const golden = (name) => read(`../../../src/workspace/testdata/page/${name}.json`);
const fixture = (name) => read(`../fixtures/${name}.json`);

// Key paths of a record: "a.b" for objects, "a[]" for the elements of a list (merged), "a.*" for
// the entries of an object keyed by data (the maps named in `maps`).
function keyPaths(value, maps, prefix = '', out = new Set()) {
  if (Array.isArray(value)) {
    for (const item of value) keyPaths(item, maps, `${prefix}[]`, out);
  } else if (value !== null && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) {
      const name = maps.has(prefix) ? '*' : key;
      const path = prefix ? `${prefix}.${name}` : name;
      out.add(path);
      keyPaths(item, maps, path, out);
    }
  }
  return out;
}

// Paths present in every golden variant, where the fixture has the record around them (a parent
// object that is not null, a list that is not empty).
function alwaysWritten(variants, fixturePaths, maps) {
  const sets = variants.map((v) => keyPaths(v, maps));
  const parentIn = (path) => {
    const cut = path.lastIndexOf('.');
    if (cut < 0) return true;
    const parent = path.slice(0, cut);
    return [...fixturePaths].some((p) => p.startsWith(`${parent}.`));
  };
  return [...sets[0]].filter((p) => sets.every((s) => s.has(p)) && parentIn(p));
}

describe('page fixtures against the host records', () => {
  it.each([
    ['app-state', ['app_state_signed_in', 'app_state_signed_out']],
    ['session-info', ['session_info_full', 'session_info_offer']],
    ['device-lists', ['device_lists', 'device_lists_empty']],
    [
      'remote-share-statuses',
      ['remote_share_statuses', 'remote_share_statuses_enabled_only'],
      ['enabled', 'online'],
    ],
  ])('%s', (name, goldens, mapFields = []) => {
    const maps = new Set(mapFields);
    const variants = goldens.map(golden);
    const known = new Set(variants.flatMap((v) => [...keyPaths(v, maps)]));
    const used = keyPaths(fixture(name), maps);
    expect([...used].filter((p) => !known.has(p)), 'keys the host never writes').toEqual([]);
    expect(
      alwaysWritten(variants, used, maps).filter((p) => !used.has(p)),
      'keys the host always writes',
    ).toEqual([]);
  });
});
