#!/usr/bin/env node
// Fails when a Chinese text in the C++ sources (src/, tests beside the code excepted) is neither
// translated by the page's host message tables nor listed in host-sentence-allowlist.txt.
//
//   node scripts/check-host-sentences.js [--root <repository>] [--allow <file>]

import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkTree, parseAllowList } from './hostSentenceCheck.js';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? resolve(args[at + 1]) : fallback;
};
const root = option('--root', resolve(here, '../..'));
const allowFile = option('--allow', join(here, '..', 'host-sentence-allowlist.txt'));

const allow = parseAllowList(readFileSync(allowFile, 'utf8'));
const { files, found, uncovered, stale } = checkTree(root, allow);

for (const entry of stale) console.warn(`allow-list entry no longer in the code: ${JSON.stringify(entry)}`);
for (const l of uncovered) {
  console.error(`${l.file}:${l.line}: not translated for the page: ${JSON.stringify(l.text)}`);
}
console.log(
  `${files} C++ files, ${found.length} Chinese texts, ${uncovered.length} not covered` +
    (uncovered.length ? ' (add them to the host message tables, or to the allow-list with a reason)' : ''),
);
process.exit(uncovered.length ? 1 : 0);
