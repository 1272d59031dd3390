import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  buildNotices,
  librariesWithoutNotice,
  lockedPackage,
  noticeModules,
  noticesNotLinked,
  readManifest,
} from '../../src/licenses/notices.js';
import lock from '../../package-lock.json';

const small = [
  { name: 'gRPC', debian: ['libgrpc29'], libraries: ['^libgrpc\\.so\\.', '^libgpr\\.so\\.'] },
  { name: 'Abseil', debian: ['libabsl20220623'], libraries: ['^libabsl_[a-z0-9_]+\\.so\\.'] },
  { name: 'Vue', npm: 'vue', packages: ['vue'] },
];

describe('notices against the linked libraries', () => {
  it.each([
    ['all covered', ['libgrpc.so.29', 'libgpr.so.29', 'libabsl_base.so.20220623'], [], []],
    ['one without a notice', ['libgrpc.so.29', 'libabsl_base.so.20220623', 'libwebkit2gtk-4.1.so.0'], ['libwebkit2gtk-4.1.so.0'], []],
    ['a look-alike name is not covered', ['libgrpc++.so.1.51', 'libgrpc.so.29', 'libabsl_x.so.1'], ['libgrpc++.so.1.51'], []],
    ['a notice of something not linked', ['libgrpc.so.29'], [], ['Abseil']],
  ])('%s', (_name, sonames, missing, unlinked) => {
    expect(librariesWithoutNotice(sonames, small)).toEqual(missing);
    expect(noticesNotLinked(sonames, small).map((entry) => entry.name)).toEqual(unlinked);
  });
});

describe('the committed notices', () => {
  const manifest = readManifest();

  it.each(manifest.filter((entry) => entry.npm).map((entry) => [entry.name, entry]))(
    '%s names packages of the page that the lock file ships',
    (_name, entry) => {
      for (const name of entry.packages) {
        const locked = lockedPackage(lock, name);
        expect([name, Boolean(locked)]).toEqual([name, true]);
        // The page's runtime packages are dependencies; the preload code comes with the bundler.
        if (entry.npm !== 'vite') expect([name, locked.dev ?? false]).toEqual([name, false]);
      }
    },
  );

  it('gives every entry a version of this build, its licences and its full text', () => {
    const notices = buildNotices({ debian: (pkg) => `deb-${pkg}` });
    expect(notices.length).toBe(manifest.length);
    for (const [index, notice] of notices.entries()) {
      const entry = manifest[index];
      const version = entry.npm ? lockedPackage(lock, entry.npm).version : `deb-${entry.debian[0]}`;
      expect(notice.name).toBe(`${entry.name} ${version}`);
      expect(notice.licenses).toMatch(/^[A-Za-z0-9.+ -]+$/);
      expect(notice.text.length).toBeGreaterThan(500);
    }
    expect(notices[0].name).toMatch(/^Vue 3\./);
  });

  it('fails on a notice whose npm package the lock file does not hold, or whose text is missing', () => {
    const dir = mkdtempSync(join(tmpdir(), 'notices-'));
    mkdirSync(join(dir, 'texts'));
    writeFileSync(join(dir, 'texts', 'a.txt'), 'MIT text');
    const lockPath = join(dir, 'lock.json');
    writeFileSync(lockPath, JSON.stringify({ packages: { 'node_modules/a': { version: '1.2.3' } } }));
    const write = (notices) => writeFileSync(join(dir, 'manifest.json'), JSON.stringify({ notices }));
    write([{ name: 'A', npm: 'a', packages: ['a'], licenses: 'MIT', file: 'texts/a.txt' }]);
    expect(buildNotices({ dir, lockPath }).map((n) => n.name)).toEqual(['A 1.2.3']);
    write([{ name: 'B', npm: 'b', packages: ['b'], licenses: 'MIT', file: 'texts/a.txt' }]);
    expect(() => buildNotices({ dir, lockPath })).toThrow(/b is not in package-lock.json/);
    write([{ name: 'A', npm: 'a', packages: ['a'], licenses: 'MIT', file: 'texts/gone.txt' }]);
    expect(() => buildNotices({ dir, lockPath })).toThrow(/ENOENT/);
  });
});

describe('the notice modules', () => {
  const notices = [
    { name: 'A 1', licenses: 'MIT', text: 'a'.repeat(10) },
    { name: 'B 2', licenses: 'Apache-2.0', text: 'b "quoted"\nline', source: 'https://example.test/b' },
  ];

  it('keeps the texts out of the list, each behind a load of its own module', async () => {
    const { list, text } = noticeModules(notices);
    expect(list).not.toContain('aaaa');
    const imported = [];
    // The list module, evaluated with import() standing in for the bundler's chunk loads.
    const entries = new Function('load', `${list.replace('export default', 'return').replaceAll('import(', 'load(')}`)((id) => {
      imported.push(id);
      return Promise.resolve({ default: `text of ${id}` });
    });
    expect(entries.map(({ text: _t, ...rest }) => rest)).toEqual([
      { name: 'A 1', licenses: 'MIT' },
      { name: 'B 2', licenses: 'Apache-2.0', source: 'https://example.test/b' },
    ]);
    expect(imported).toEqual([]);
    expect(await entries[1].text()).toBe('text of virtual:licence-notice-1');
    expect(text(1)).toBe('export default "b \\"quoted\\"\\nline";\n');
  });
});
