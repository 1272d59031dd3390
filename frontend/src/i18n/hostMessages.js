// Translation of the host's Chinese messages (failures, adapter status words, details inside other
// messages) into the page's language. Chinese pages show them unchanged, and so does any language
// for a text no table covers.

import { actions, adapterKinds, sentences, statusWords, templates } from './hostTables.js';

const FAILURE_MARK = '失败（';
const FAILURE_END = '）';
const FULL_STOP = '。';

// [English, Russian] index by language; Chinese and unknown languages translate nothing.
const COLUMN = { 'en-US': 0, 'ru-RU': 1 };

const FAILURE_PHRASE = {
  'en-US': (action, detail) => `Could not ${action} (${detail}).`,
  'ru-RU': (action, detail) => `Не удалось ${action} (${detail}).`,
};

function lookup(table, key, language) {
  const column = COLUMN[language];
  if (column === undefined || !Object.hasOwn(table, key)) return undefined;
  return table[key][column];
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&');
}

// Each template becomes a whole-text pattern whose placeholders match one or more characters
// (line feeds included), as few as possible.
function compileTemplate([chinese, english, russian]) {
  const names = [];
  let source = '';
  let last = 0;
  for (const m of chinese.matchAll(/\{(\w+)\}/g)) {
    source += escapeRegExp(chinese.slice(last, m.index)) + '([\\s\\S]+?)';
    names.push(m[1]);
    last = m.index + m[0].length;
  }
  source += escapeRegExp(chinese.slice(last));
  return { pattern: new RegExp(`^${source}$`), names, targets: [english, russian] };
}

const compiledTemplates = templates.map(compileTemplate);

// A Chinese adapter kind in `language`, or the kind unchanged.
export function translateAdapterKind(kind, language) {
  return lookup(adapterKinds, kind, language) ?? kind;
}

// A Chinese status word in `language`, or the word unchanged.
export function translateStatusWord(word, language) {
  return lookup(statusWords, word, language) ?? word;
}

function translateFailure(text, language) {
  if (!text.endsWith(FAILURE_END)) return undefined;
  // The shortest action that fits is the text before the first mark.
  const at = text.indexOf(FAILURE_MARK);
  if (at < 0) return undefined;
  const detail = text.slice(at + FAILURE_MARK.length, text.length - FAILURE_END.length);
  if (detail.length === 0) return undefined;
  const phrase = lookup(actions, text.slice(0, at), language);
  if (phrase === undefined) return undefined;
  return FAILURE_PHRASE[language](phrase, translateHostText(detail, language));
}

function translateByTemplate(text, language) {
  const column = COLUMN[language];
  for (const { pattern, names, targets } of compiledTemplates) {
    const m = pattern.exec(text);
    if (!m) continue;
    const values = {};
    names.forEach((name, i) => {
      const part = m[i + 1];
      if (name === 'detail') values[name] = translateHostText(part, language);
      else if (name === 'status') values[name] = translateStatusWord(part, language);
      else values[name] = part;
    });
    return targets[column].replace(/\{(\w+)\}/g, (whole, name) =>
      Object.hasOwn(values, name) ? values[name] : whole,
    );
  }
  return undefined;
}

// A host text in `language`: exact sentence, then line by line, then the failure form, then the
// templates; a text none of them covers is returned as received.
export function translateHostText(text, language) {
  if (typeof text !== 'string' || text === '' || COLUMN[language] === undefined) return text;
  const exact = lookup(sentences, text, language) ?? lookup(sentences, text + FULL_STOP, language);
  if (exact !== undefined) return exact;
  if (text.includes('\n')) {
    return text
      .split('\n')
      .map((line) => translateHostText(line, language))
      .join('\n');
  }
  return translateFailure(text, language) ?? translateByTemplate(text, language) ?? text;
}
