// The settings form: the three fields it edits, their choices, and the save of the whole record.
// The record goes back as it was read with only the edited fields changed, so fields the page does
// not show (server address, auto-start, log level and the rest) reach the service untouched.

import { errorCode } from './i18n/errors.js';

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

// The form's starting values from the record read.
export function formFields(record) {
  return Object.fromEntries(EDITED_FIELDS.map((field) => [field, record?.[field] ?? '']));
}

// The record to save: a copy of `read` with the edited fields taken from `fields`.
export function savedRecord(read, fields) {
  const next = { ...read };
  for (const field of EDITED_FIELDS) next[field] = fields[field];
  return next;
}

// The catalogue key of a save failure: the service's code word when it has a text of its own,
// else the general "could not save" text.
export function saveErrorKey(error) {
  const code = errorCode(error);
  return code === 'invalidSettings' ? 'invalidSettings' : 'settingsSaveFailed';
}
