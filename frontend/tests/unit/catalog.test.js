import { describe, expect, it } from 'vitest';
import { mainCatalogue, text } from '../../src/i18n/catalog.js';
import { j2534Catalogue, j2534Text } from '../../src/i18n/j2534Catalog.js';
import { LANGUAGES } from '../../src/i18n/format.js';

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe.each([
  ['main', mainCatalogue],
  ['J2534 panel', j2534Catalogue],
])('the %s catalogue', (_, catalogue) => {
  const english = catalogue['en-US'];

  it.each(LANGUAGES)('holds the same keys in %s, none of them empty', (language) => {
    expect(Object.keys(catalogue[language]).sort()).toEqual(Object.keys(english).sort());
    expect(Object.entries(catalogue[language]).filter(([, s]) => !s.trim())).toEqual([]);
  });

  it.each(LANGUAGES)('uses the English placeholders in %s', (language) => {
    const wrong = Object.keys(english).filter(
      (key) => placeholders(catalogue[language][key]).join() !== placeholders(english[key]).join(),
    );
    expect(wrong).toEqual([]);
  });

  it('has a translation of its own for sentences in Chinese and Russian', () => {
    // A sentence left in English is a missed translation; labels such as "Movra" may match.
    const sentences = Object.keys(english).filter((key) => /[.?]$/.test(english[key]));
    for (const language of ['zh-CN', 'ru-RU']) {
      expect(sentences.filter((key) => catalogue[language][key] === english[key])).toEqual([]);
    }
  });
});

describe('text lookup', () => {
  it.each([
    ['en-US', 'attemptStatus', { id: '123 456 789', status: 'Connecting…' }, '123 456 789 · Connecting…'],
    ['en-US', 'attemptError', { id: '123 456 789' }, '123 456 789 · {reason}'],
    ['en-US', 'attemptError', { id: '1', reason: null }, '1 · {reason}'],
    ['zh-CN', 'connectionCount', { count: 0 }, '0 个连接'],
    ['ru-RU', 'remotePasswordRequired', { id: '987 654 321' }, 'Для подключения к ShareID 987 654 321 нужен пароль.'],
    ['ru-RU', 'registrationResendIn', undefined, 'Повтор через {seconds} с'],
    ['zh-CN', 'appName', undefined, '墨拉'],
    ['en-US', 'noSuchKey', undefined, 'noSuchKey'],
  ])('%s %s %j', (language, key, values, expected) => {
    expect(text(language, key, values)).toBe(expected);
  });

  it('fills repeated placeholders and ignores values the text does not name', () => {
    expect(text('en-US', 'deleteRecordConfirm', { name: 'Lab', extra: 'x' })).toBe(
      'Delete the connection record for “Lab”?',
    );
  });

  it('looks up the J2534 panel texts separately', () => {
    expect(j2534Text('zh-CN', 'installOrRepair')).toBe('安装 / 修复虚拟 J2534 设备');
    expect(j2534Text('en-US', 'status')).toBe(text('en-US', 'status'));
  });
});
