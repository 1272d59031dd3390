import { describe, expect, it } from 'vitest';
import { LANGUAGE_CHOICES, THEME_CHOICES, TRANSPORT_CHOICES, formFields, savedRecord } from '../../src/settingsForm.js';
import { text } from '../../src/i18n/catalog.js';
// A record as the service reports it, with every field the form does not show set to a value
// that differs from its default, so a save that drops or resets one shows.
import read from '../fixtures/settings.json';

describe('the saved settings record', () => {
  it.each([
    ['strategy only', { transportPolicy: 'p2p_only', theme: 'dark', language: 'auto' }],
    ['all three', { transportPolicy: 'relay_only', theme: 'light', language: 'ru-RU' }],
    ['nothing changed', formFields(read)],
  ])('%s: the edited fields change, the others go back exactly as read', (_name, fields) => {
    const saved = savedRecord(read, fields);
    expect(saved).toEqual({ ...read, ...fields });
    expect(read.transportPolicy).toBe('auto');
  });

  it('keeps fields it does not know about, from a newer service', () => {
    const saved = savedRecord({ ...read, futureField: [1, 2] }, formFields(read));
    expect(saved.futureField).toEqual([1, 2]);
  });

  it('starts the form from the record', () => {
    expect(formFields(read)).toEqual({ transportPolicy: 'auto', theme: 'dark', language: 'auto' });
    expect(formFields({ ...read, theme: 'light', language: 'ru-RU' }, 'zh-CN')).toEqual({ transportPolicy: 'auto', theme: 'light', language: 'ru-RU' });
  });

  // A blank selection would go back blank, which the service refuses: the form shows what the
  // page applies for such a value instead.
  it.each([
    ['an empty theme looks dark', { theme: '' }, 'auto', { theme: 'dark' }],
    ['an unknown theme looks dark', { theme: 'sepia' }, 'auto', { theme: 'dark' }],
    ['no theme at all', { theme: undefined }, 'auto', { theme: 'dark' }],
    ['an empty language keeps the preference in force', { language: '' }, 'ru-RU', { language: 'ru-RU' }],
    ['an empty language with the preference "auto"', { language: '' }, 'auto', { language: 'auto' }],
    ['an unknown language counts as "auto"', { language: 'de-DE' }, 'ru-RU', { language: 'auto' }],
    ['a language in another case counts as "auto"', { language: 'ru-ru' }, 'ru-RU', { language: 'auto' }],
  ])('%s', (_name, change, preference, expected) => {
    const fields = formFields({ ...read, ...change }, preference);
    expect(fields).toMatchObject(expected);
    expect(THEME_CHOICES.map(([v]) => v)).toContain(fields.theme);
    expect(LANGUAGE_CHOICES.map(([v]) => v)).toContain(fields.language);
  });
});

describe('the choices', () => {
  it.each([
    [TRANSPORT_CHOICES, [['auto', 'Automatic'], ['p2p_only', 'P2P only'], ['relay_only', 'Relay only']]],
    [THEME_CHOICES, [['system', 'System setting'], ['light', 'Light'], ['dark', 'Dark']]],
  ])('carry the service values with their labels', (choices, expected) => {
    expect(choices.map(([value, key]) => [value, text('en-US', key)])).toEqual(expected);
  });

  it('name each language in itself, whatever the page language', () => {
    const labels = (lang) =>
      LANGUAGE_CHOICES.map(([value, choice]) => [value, choice.key ? text(lang, choice.key) : choice.name]);
    expect(labels('en-US')).toEqual([
      ['auto', 'System setting'],
      ['zh-CN', '简体中文'],
      ['en-US', 'English'],
      ['ru-RU', 'Русский'],
    ]);
    expect(labels('ru-RU')[0]).toEqual(['auto', 'Как в системе']);
    expect(labels('ru-RU').slice(1)).toEqual(labels('zh-CN').slice(1));
  });
});
