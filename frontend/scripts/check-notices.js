#!/usr/bin/env node
// Checks the licence notices against what the build ships: every shared library the program links
// (its dynamic section's NEEDED entries) has a notice, no Debian notice names a library the program
// does not link, and every notice's text and version can be read.
//
// Usage: check-notices.js --binary build/movra

import { execFileSync } from 'node:child_process';
import { buildNotices, librariesWithoutNotice, noticesNotLinked, readManifest } from '../src/licenses/notices.js';

// The NEEDED sonames of an ELF file, from readelf's dynamic section listing.
function linkedLibraries(binary) {
  const listing = execFileSync('readelf', ['-d', '-W', binary], { encoding: 'utf8' });
  return [...listing.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

function main(argv) {
  const at = argv.indexOf('--binary');
  if (at < 0 || !argv[at + 1]) {
    console.error('usage: check-notices.js --binary <program>');
    return 2;
  }
  const sonames = linkedLibraries(argv[at + 1]);
  if (sonames.length === 0) {
    console.error(`${argv[at + 1]} links no shared library; is it the program?`);
    return 1;
  }
  const manifest = readManifest();
  const problems = [
    ...librariesWithoutNotice(sonames, manifest).map((soname) => `linked without a notice: ${soname}`),
    ...noticesNotLinked(sonames, manifest).map((entry) => `notice of a library not linked: ${entry.name}`),
  ];
  try {
    buildNotices();
  } catch (err) {
    problems.push(`notices unreadable: ${err.message}`);
  }
  for (const problem of problems) console.error(problem);
  if (problems.length === 0) console.log(`${sonames.length} linked libraries, all with notices`);
  return problems.length === 0 ? 0 : 1;
}

process.exitCode = main(process.argv.slice(2));
