// The licence notices of what the build ships: the committed texts of manifest.json with the
// versions of this build, taken from the page's lock file (npm entries) and from the installed
// Debian packages the program links (debian entries). Used by the page build, which hands the list
// to the About dialog, and by the check that every linked library has a notice. It runs in Node,
// never in the page; it sits among the page's sources so that a changed text rebuilds the page.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const LICENSES_DIR = dirname(fileURLToPath(import.meta.url));
const PAGE_DIR = dirname(dirname(LICENSES_DIR));

export function readManifest(dir = LICENSES_DIR) {
  return JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8')).notices;
}

// The lock file's record of an npm package, or null.
export function lockedPackage(lock, name) {
  return lock.packages?.[`node_modules/${name}`] ?? null;
}

export function debianVersion(pkg) {
  return execFileSync('dpkg-query', ['-W', '-f=${Version}', pkg], { encoding: 'utf8' }).trim();
}

// The version of an entry in this build. Throws when its package is not there: a notice must
// name what is really shipped.
export function noticeVersion(entry, { lock, debian = debianVersion }) {
  if (entry.npm) {
    const locked = lockedPackage(lock, entry.npm);
    if (!locked?.version) throw new Error(`${entry.npm} is not in package-lock.json`);
    return locked.version;
  }
  return debian(entry.debian[0]);
}

// The list the About dialog shows: name with version, licence identifiers, the full text and the
// optional source address.
export function buildNotices({ dir = LICENSES_DIR, lockPath = join(PAGE_DIR, 'package-lock.json'), debian } = {}) {
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  return readManifest(dir).map((entry) => ({
    name: `${entry.name} ${noticeVersion(entry, { lock, debian })}`,
    licenses: entry.licenses,
    text: readFileSync(join(dir, entry.file), 'utf8'),
    ...(entry.source ? { source: entry.source } : {}),
  }));
}

// The linked libraries (sonames) that no notice covers.
export function librariesWithoutNotice(sonames, notices) {
  const patterns = notices.flatMap((entry) => (entry.libraries ?? []).map((p) => new RegExp(p)));
  return sonames.filter((soname) => !patterns.some((pattern) => pattern.test(soname)));
}

// The Debian notices that cover none of the linked libraries: notices of things not shipped.
export function noticesNotLinked(sonames, notices) {
  return notices.filter(
    (entry) => entry.debian && !entry.libraries.some((p) => sonames.some((soname) => new RegExp(p).test(soname))),
  );
}

export const NOTICES_ID = 'virtual:licence-notices';
const TEXT_ID = 'virtual:licence-notice-';

// The modules the plugin offers: the list (name, licences, source and a `text` function that
// loads the full text) and one module per text. Each text is a chunk of its own, loaded when the
// About dialog shows it, so no chunk carries all of them: together they are megabytes.
export function noticeModules(notices) {
  const list = notices.map(({ text: _text, ...entry }, index) => ({ ...entry, index }));
  const entries = list
    .map(({ index, ...entry }) => `{ ...${JSON.stringify(entry)}, text: () => import(${JSON.stringify(TEXT_ID + index)}).then((m) => m.default) }`)
    .join(',\n');
  return {
    list: `export default [\n${entries}\n];\n`,
    text: (index) => `export default ${JSON.stringify(notices[index].text)};\n`,
  };
}

// A Vite plugin that offers the list as the module "virtual:licence-notices".
export function licenceNoticesPlugin() {
  const resolvedList = `\0${NOTICES_ID}`;
  const resolvedText = `\0${TEXT_ID}`;
  let modules = null;
  return {
    name: 'movra-licence-notices',
    buildStart() {
      modules = null;
    },
    resolveId(source) {
      if (source === NOTICES_ID) return resolvedList;
      if (source.startsWith(TEXT_ID)) return `\0${source}`;
      return null;
    },
    load(loaded) {
      if (loaded !== resolvedList && !loaded.startsWith(resolvedText)) return null;
      const dir = LICENSES_DIR;
      for (const entry of readManifest(dir)) this.addWatchFile(join(dir, entry.file));
      this.addWatchFile(join(dir, 'manifest.json'));
      modules ??= noticeModules(buildNotices({ dir }));
      if (loaded === resolvedList) return modules.list;
      const index = Number(loaded.slice(resolvedText.length));
      if (!Number.isInteger(index) || index < 0 || index >= readManifest(dir).length) return this.error(`no licence notice ${loaded}`);
      return modules.text(index);
    },
  };
}
