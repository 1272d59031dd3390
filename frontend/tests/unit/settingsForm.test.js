import { describe, expect, it } from 'vitest';
import { LANGUAGE_CHOICES, THEME_CHOICES, TRANSPORT_CHOICES, formFields, saveErrorKey, savedRecord } from '../../src/settingsForm.js';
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

  it('starts the form from the record, and from nothing without one', () => {
    expect(formFields(read)).toEqual({ transportPolicy: 'auto', theme: 'dark', language: 'auto' });
    expect(formFields(null)).toEqual({ transportPolicy: '', theme: '', language: '' });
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

describe('a failed save', () => {
  it.each([
    [new Error('InvalidSettings'), 'invalidSettings', 'Check the server address and the connection limit.'],
    [new Error('SettingsSaveFailed'), 'settingsSaveFailed', 'Could not save the settings on this device.'],
    [new Error('写入配置文件失败'), 'settingsSaveFailed', 'Could not save the settings on this device.'],
    [new Error('ControlDisconnected'), 'settingsSaveFailed', 'Could not save the settings on this device.'],
  ])('%s reads as %s', (error, key, shown) => {
    expect(saveErrorKey(error)).toBe(key);
    expect(text('en-US', saveErrorKey(error))).toBe(shown);
  });
});
