// The settings form: the three fields it edits, their choices, and the save of the whole record.
// The record goes back as it was read with only the edited fields changed, so fields the page does
// not show (server address, auto-start, log level and the rest) reach the service untouched.

// [value, catalogue key] pairs, in the order the selections list them.
export const TRANSPORT_CHOICES = [
  ['auto', 'auto'],
  ['p2p_only', 'p2pOnly'],
  ['relay_only', 'relayOnly'],
];
export const THEME_CHOICES = [
  ['system', 'system'],
  ['light', 'light'],
  ['dark', 'dark'],
];
// Languages are named in their own language, whatever the page language is; "auto" follows the
// page's catalogue.
export const LANGUAGE_CHOICES = [
  ['auto', { key: 'system' }],
  ['zh-CN', { name: '简体中文' }],
  ['en-US', { name: 'English' }],
  ['ru-RU', { name: 'Русский' }],
];

export const EDITED_FIELDS = ['transportPolicy', 'theme', 'language'];

const THEMES = THEME_CHOICES.map(([value]) => value);
const LANGUAGES = LANGUAGE_CHOICES.map(([value]) => value);

// The form's starting values from the record read. Theme and language show what the page applies
// for them, so a blank or unknown value is never sent back: an empty or unknown theme looks dark,
// an empty language leaves `preference` (the page's language preference) in force, and any other
// language outside the four counts as "auto".
export function formFields(record, preference = 'auto') {
  const theme = record?.theme;
  const language = record?.language;
  return {
    transportPolicy: record?.transportPolicy ?? '',
    theme: THEMES.includes(theme) ? theme : 'dark',
    language: LANGUAGES.includes(language)
      ? language
      : !language && LANGUAGES.includes(preference)
        ? preference
        : 'auto',
  };
}

// The record to save: a copy of `read` with the edited fields taken from `fields`.
export function savedRecord(read, fields) {
  const next = { ...read };
  for (const field of EDITED_FIELDS) next[field] = fields[field];
  return next;
}
