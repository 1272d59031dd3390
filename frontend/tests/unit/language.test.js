import { describe, expect, it } from 'vitest';
import { LANGUAGE_KEY, createLanguageState, resolveSystemLanguage } from '../../src/language.js';

it.each([
  ['zh_TW', 'zh-CN'],
  ['RU', 'ru-RU'],
  ['pt-BR', 'en-US'],
  [' ru_ru ', 'ru-RU'],
  ['EN-gb', 'en-US'],
  ['zh-Hans-CN', 'zh-CN'],
  ['', 'en-US'],
  [undefined, 'en-US'],
])('resolves the system language %j to %s', (tag, expected) => {
  expect(resolveSystemLanguage(tag)).toBe(expected);
});

// A window stand-in: address, web view language, storage and the languagechange event.
function fakeWindow({ search = '', navigatorLanguage = 'en-US', stored, failingStorage = false } = {}) {
  const items = new Map(stored === undefined ? [] : [[LANGUAGE_KEY, stored]]);
  const handlers = [];
  const scope = {
    location: { search },
    navigator: { language: navigatorLanguage },
    localStorage: {
      getItem: (key) => {
        if (failingStorage) throw new Error('denied');
        return items.get(key) ?? null;
      },
      setItem: (key, value) => {
        if (failingStorage) throw new Error('denied');
        items.set(key, value);
      },
    },
    addEventListener: (name, fn) => name === 'languagechange' && handlers.push(fn),
    changeLanguage(language) {
      scope.navigator.language = language;
      handlers.forEach((fn) => fn());
    },
  };
  return { scope, items };
}

describe('the language state', () => {
  it.each([
    ['the address', { search: '?systemLanguage=zh_TW', navigatorLanguage: 'ru-RU' }, 'zh-CN'],
    ['the address', { search: '?systemLanguage=pt-BR' }, 'en-US'],
    ['the web view', { navigatorLanguage: 'ru' }, 'ru-RU'],
    ['a stored preference', { search: '?systemLanguage=zh-CN', stored: 'ru-RU' }, 'ru-RU'],
    ['an unknown stored value', { search: '?systemLanguage=zh-CN', stored: 'de-DE' }, 'zh-CN'],
    ['unreadable storage', { navigatorLanguage: 'ru-RU', failingStorage: true }, 'ru-RU'],
  ])('starts from %s', (_, options, expected) => {
    expect(createLanguageState(fakeWindow(options).scope).effective.value).toBe(expected);
  });

  it('follows the web view only when the address names no language', () => {
    const plain = fakeWindow({ navigatorLanguage: 'en-US' }).scope;
    const addressed = fakeWindow({ search: '?systemLanguage=en-US' }).scope;
    const a = createLanguageState(plain);
    const b = createLanguageState(addressed);
    plain.changeLanguage('zh-CN');
    addressed.changeLanguage('zh-CN');
    expect([a.effective.value, b.effective.value]).toEqual(['zh-CN', 'en-US']);
  });

  it('lets settings with "auto" replace a stored preference, and stores the change', () => {
    const { scope, items } = fakeWindow({ search: '?systemLanguage=zh_TW', stored: 'ru-RU' });
    const state = createLanguageState(scope);
    expect(state.effective.value).toBe('ru-RU');
    state.setPreference('auto');
    expect(state.effective.value).toBe('zh-CN');
    expect(items.get(LANGUAGE_KEY)).toBe('auto');
  });

  it.each([['fr-FR'], [''], [null]])('takes the preference %j as "auto"', (value) => {
    const state = createLanguageState(fakeWindow({ navigatorLanguage: 'ru-RU', stored: 'en-US' }).scope);
    state.setPreference(value);
    expect([state.preference.value, state.effective.value]).toEqual(['auto', 'ru-RU']);
  });

  it('keeps a preference when storing it fails', () => {
    const state = createLanguageState(fakeWindow({ failingStorage: true }).scope);
    expect(() => state.setPreference('ru-RU')).not.toThrow();
    expect(state.effective.value).toBe('ru-RU');
  });
});
