// Finds the Chinese texts that the C++ code defines and tells which of them the page cannot
// translate. The program's user sentences reach the page as error texts and status words; each
// must be covered by the host message tables, or be listed in the allow-list (log messages and
// texts the page never shows).

import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { translateHostText } from '../src/i18n/hostMessages.js';
import { actions, adapterKinds, statusWords } from '../src/i18n/hostTables.js';

const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
const SOURCE_FILE = /\.(h|hpp|cc|cpp)$/;
const TEST_FILE = /_test\.(h|hpp|cc|cpp)$/;
const STRING_PREFIXES = new Set(['u8', 'u', 'U', 'L']);
const RAW_PREFIXES = new Set(['R', 'u8R', 'uR', 'UR', 'LR']);

const SIMPLE_ESCAPES = { n: '\n', t: '\t', r: '\r', a: '\x07', b: '\b', f: '\f', v: '\v', 0: '\0' };

// Reads one escape sequence at src[i] (just after the backslash); returns [text, next index].
function readEscape(src, i) {
  const c = src[i];
  let m;
  if ((m = /^x([0-9A-Fa-f]+)/.exec(src.slice(i, i + 10)))) {
    return [String.fromCodePoint(parseInt(m[1], 16)), i + m[0].length];
  }
  if ((m = /^u([0-9A-Fa-f]{4})/.exec(src.slice(i, i + 5)))) {
    return [String.fromCodePoint(parseInt(m[1], 16)), i + 5];
  }
  if ((m = /^U([0-9A-Fa-f]{8})/.exec(src.slice(i, i + 9)))) {
    return [String.fromCodePoint(parseInt(m[1], 16)), i + 9];
  }
  if ((m = /^[0-7]{1,3}/.exec(src.slice(i, i + 3)))) {
    return [String.fromCodePoint(parseInt(m[0], 8)), i + m[0].length];
  }
  return [SIMPLE_ESCAPES[c] ?? c, i + 1];
}

// The string literals of a C++ source, adjacent literals joined as the compiler joins them, each
// with the line it starts on and its source offsets. Comments, character literals and digit
// separators are skipped.
function scanLiterals(src) {
  const out = [];
  let current = null;
  let line = 1;
  let i = 0;
  const flush = () => {
    if (current) out.push(current);
    current = null;
  };
  const add = (text, startLine, start) => {
    if (current) current.text += text;
    else current = { text, line: startLine, start };
    current.end = i;
  };
  const skipSuffix = () => {
    while (i < src.length && /[A-Za-z0-9_]/.test(src[i])) i++;
  };

  const readQuoted = (start) => {
    // src[i] is the opening quote; start is where the literal's prefix begins.
    const startLine = line;
    let text = '';
    i++;
    while (i < src.length && src[i] !== '"') {
      if (src[i] === '\\') {
        if (src[i + 1] === '\n') {
          line++;
          i += 2;
          continue;
        }
        const [piece, next] = readEscape(src, i + 1);
        text += piece;
        i = next;
        continue;
      }
      if (src[i] === '\n') line++; // an unterminated literal; keep counting
      text += src[i++];
    }
    i++;
    skipSuffix();
    add(text, startLine, start);
  };

  const readRaw = (start) => {
    // src[i] is the opening quote: R"delim( ... )delim"
    const startLine = line;
    const open = src.indexOf('(', i);
    const delim = src.slice(i + 1, open);
    const close = src.indexOf(`)${delim}"`, open + 1);
    const end = close < 0 ? src.length : close;
    const text = src.slice(open + 1, end);
    line += (text.match(/\n/g) ?? []).length;
    i = close < 0 ? src.length : close + delim.length + 2;
    skipSuffix();
    add(text, startLine, start);
  };

  while (i < src.length) {
    const c = src[i];
    if (c === '\n') {
      line++;
      i++;
    } else if (c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v') {
      i++;
    } else if (c === '/' && src[i + 1] === '/') {
      while (i < src.length && src[i] !== '\n') i++;
    } else if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? src.length : end + 2;
      line += (src.slice(i, stop).match(/\n/g) ?? []).length;
      i = stop;
    } else if (c === '"') {
      readQuoted(i);
    } else if (/[A-Za-z_]/.test(c)) {
      const start = i;
      while (i < src.length && /[A-Za-z0-9_]/.test(src[i])) i++;
      const word = src.slice(start, i);
      if (src[i] === '"' && RAW_PREFIXES.has(word)) readRaw(start);
      else if (src[i] === '"' && STRING_PREFIXES.has(word)) readQuoted(start);
      else if (src[i] === "'" && STRING_PREFIXES.has(word)) {
        flush();
        skipCharLiteral();
      } else flush();
    } else if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(src[i + 1] ?? ''))) {
      // A number, which may hold ' as a digit separator.
      flush();
      i++;
      while (i < src.length) {
        if (/[eEpP]/.test(src[i - 1]) && /[+-]/.test(src[i])) i++;
        else if (/[A-Za-z0-9_.]/.test(src[i]) || (src[i] === "'" && /[A-Za-z0-9]/.test(src[i + 1] ?? ''))) i++;
        else break;
      }
    } else if (c === "'") {
      flush();
      skipCharLiteral();
    } else {
      flush();
      i++;
    }
  }
  flush();
  return out;

  function skipCharLiteral() {
    i++;
    while (i < src.length && src[i] !== "'" && src[i] !== '\n') i += src[i] === '\\' ? 2 : 1;
    i++;
  }
}

export function extractLiterals(src) {
  return scanLiterals(src).map(({ text, line }) => ({ text, line }));
}

// The code between two literals with comments and character literals taken out.
function codeBetween(src, from, to) {
  return src
    .slice(from, to)
    .replace(/\/\/[^\n]*|\/\*[\s\S]*?\*\//g, ' ')
    .replace(/'(?:\\.|[^'\\\n])+'/g, 'c');
}

// True for an operand between two "+": brackets balanced, nothing that ends the expression.
function isOperand(code) {
  let depth = 0;
  for (const c of code) {
    if ('(['.includes(c)) depth++;
    else if (')]'.includes(c)) depth--;
    else if (depth === 0 && ',;{}?'.includes(c)) return false;
    if (depth < 0) return false;
  }
  return depth === 0 && code.trim() !== '';
}

// The texts a source builds: its literals, with those joined by "+" around other operands taken
// as one sentence whose operands read "{}" ("读取 " + view + " 注册表项: " + err.Text() gives
// "读取 {} 注册表项: {}"), so the sentence is checked the way it reaches the page.
export function extractTexts(src) {
  const literals = scanLiterals(src);
  const out = [];
  for (let k = 0; k < literals.length; k++) {
    const first = literals[k];
    const before = codeBetween(src, k > 0 ? literals[k - 1].end : 0, first.start).trimEnd();
    let text = (/[^+]\+$|^\+$/.test(before) ? '{}' : '') + first.text;
    let last = first;
    while (k + 1 < literals.length) {
      const gap = codeBetween(src, last.end, literals[k + 1].start).trim();
      const m = /^\+([\s\S]*)\+$/.exec(gap);
      if (!m || m[1].startsWith('+') || m[1].endsWith('+') || !isOperand(m[1])) break;
      last = literals[++k];
      text += '{}' + last.text;
    }
    const after = codeBetween(src, last.end, k + 1 < literals.length ? literals[k + 1].start : src.length);
    if (/^\s*\+(?!\+)/.test(after)) text += '{}';
    out.push({ text, line: first.line });
  }
  return out;
}

export const hasCJK = (text) => CJK.test(text);

// Replaces format placeholders ({}, {0}, {:08X}, %s, %d, %08X ...) by a sample value, so the
// sentence can be matched the way it reaches the page.
export function withSampleValues(text) {
  return text
    .replace(/\{\{|\}\}|\{[^{}]*\}/g, (m) => (m === '{{' ? '{' : m === '}}' ? '}' : '7'))
    .replace(/%%|%[-+ #0]*\d*(?:\.\d+)?[a-zA-Z]/g, (m) => (m === '%%' ? '%' : '7'));
}

// The generic failure form with the action left open ("{}失败（{}）"): each action it is used with
// is a literal of its own and is checked by itself.
const OPEN_FAILURE = /^(\{[^{}]*\}|%[a-zA-Z])失败（.+）$/s;

export function isCovered(text) {
  if (Object.hasOwn(statusWords, text) || Object.hasOwn(actions, text)) return true;
  if (Object.hasOwn(adapterKinds, text)) return true;
  if (OPEN_FAILURE.test(text)) return true;
  const sample = withSampleValues(text);
  return translateHostText(sample, 'en-US') !== sample && translateHostText(sample, 'ru-RU') !== sample;
}

// The allow-list: one text per line, exactly as the literal reads once its escapes are decoded,
// written with \n, \t and \\ for line feed, tab and backslash. Blank lines and lines starting
// with # are comments.
export function parseAllowList(content) {
  const entries = new Set();
  for (const raw of content.split('\n')) {
    const line = raw.replace(/\r$/, '');
    if (line.trim() === '' || line.startsWith('#')) continue;
    entries.add(line.replace(/\\([nt\\])/g, (m, c) => ({ n: '\n', t: '\t', '\\': '\\' })[c]));
  }
  return entries;
}

function listSources(dir) {
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch {
    return [];
  }
  return entries
    .sort((a, b) => a.name.localeCompare(b.name))
    .flatMap((entry) => {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) return listSources(path);
      return entry.isFile() && SOURCE_FILE.test(entry.name) && !TEST_FILE.test(entry.name) ? [path] : [];
    });
}

// Checks every C++ source under `root`/src. Returns the files read, every Chinese literal, the
// uncovered ones and the allow-list entries that no literal uses any more.
export function checkTree(root, allow) {
  const files = listSources(join(root, 'src'));
  const found = [];
  for (const file of files) {
    for (const literal of extractTexts(readFileSync(file, 'utf8'))) {
      if (hasCJK(literal.text)) found.push({ file: relative(root, file), ...literal });
    }
  }
  const uncovered = found.filter((l) => !allow.has(l.text) && !isCovered(l.text));
  const used = new Set(found.map((l) => l.text));
  const stale = [...allow].filter((entry) => !used.has(entry));
  return { files: files.length, found, uncovered, stale };
}
