import { describe, expect, it } from 'vitest';
import { mainCatalogue } from '../../src/i18n/catalog.js';
import {
  errorCode,
  errorCodes,
  errorMessage,
  errorText,
  isAccessDenied,
  isAlreadySignedIn,
  normalizeWord,
  panelErrorText,
  statusText,
  statusTone,
} from '../../src/i18n/errors.js';

const en = (error, conflict) => errorText(error, 'en-US', conflict);

it('maps every code word onto a key that the catalogue has', () => {
  const keys = new Set(Object.keys(mainCatalogue['en-US']));
  expect([...errorCodes].filter(([, key]) => !keys.has(key))).toEqual([]);
  expect([...errorCodes.keys()].filter((word) => word !== normalizeWord(word))).toEqual([]);
});

it.each([
  ['ControlDisconnected', 'controldisconnected'],
  ['control_disconnected', 'controldisconnected'],
  ['CONTROL-DISCONNECTED', 'controldisconnected'],
  ['Ünicode Ä1', 'nicode1'],
  ['', ''],
])('normalises %j to %j', (word, expected) => {
  expect(normalizeWord(word)).toBe(expected);
});

describe('the message of an error', () => {
  it.each([
    ['a text', 'AccessDenied', 'AccessDenied'],
    ['a blank text', '   ', ''],
    ['an Error', new Error('ShareOffline'), 'ShareOffline'],
    ['an Error with a blank message', new Error(' \n '), ''],
    ['an object with a message that is not a text', { message: 7 }, ''],
    ['null', null, ''],
    ['a number', 404, ''],
  ])('of %s', (_, error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });
});

describe('the code of an error', () => {
  it.each([
    ['the whole message', new Error('AccessDenied'), 'accessDenied'],
    ['a snake_case word followed by others', new Error('access_denied by the host'), 'accessDenied'],
    ['a word with detail', new Error('ControlRequestFailed (Unavailable)'), 'requestFailed'],
    ['the first known run', 'see ShareOffline, then ShareNotFound', 'shareOffline'],
    ['a code word inside a Chinese sentence', '无法连接：SessionExpired。', 'sessionExpired'],
    ['a code field before the message', { code: 'RateLimited', message: 'ShareOffline' }, 'rateLimited'],
    ['an unknown code field, then the message', { code: 'Nope', message: 'DeviceBusy' }, 'deviceBusy'],
    ['a Chinese sentence without a code word', new Error('请先停止当前连接。'), null],
    ['no message at all', {}, null],
  ])('from %s', (_, error, expected) => {
    expect(errorCode(error)).toBe(expected);
  });

  it.each([
    ['AccessDenied', true, false],
    ['SharePasswordRequired', true, false],
    ['AccountAlreadyLoggedIn', false, true],
    ['AlreadyLoggedIn', false, false],
  ])('%s: access denied %s, already signed in %s', (message, denied, signedIn) => {
    expect(isAccessDenied(new Error(message))).toBe(denied);
    expect(isAlreadySignedIn(new Error(message))).toBe(signedIn);
  });
});

describe('the error rule', () => {
  const conflict = { interfaceName: 'Ethernet 2', address: '10.1.2.3' };

  it.each([
    ['AccessDenied', new Error('AccessDenied'), undefined, 'The host password is incorrect or required.'],
    ['access_denied with words', new Error('access_denied: wrong'), undefined, 'The host password is incorrect or required.'],
    [
      'RouteConflict with a record',
      new Error('RouteConflict'),
      conflict,
      'Local adapter Ethernet 2 already uses the IPv4 address 10.1.2.3 required by this connection.',
    ],
    [
      'RouteConflict without a record',
      new Error('RouteConflict'),
      undefined,
      'The IPv4 address needed for this connection is unavailable or conflicts with the network configuration.',
    ],
    ['a record with another code', new Error('ShareOffline'), conflict, 'The remote share is offline.'],
    ['ControlRequestFailed (DeadlineExceeded)', new Error('ControlRequestFailed (DeadlineExceeded)'), undefined, 'The request could not be completed.'],
    ['a blank message', new Error('   '), undefined, 'The request could not be completed.'],
    ['nothing', undefined, undefined, 'The request could not be completed.'],
    ['a known host sentence', new Error('正在启动连接。'), undefined, 'Starting the connection…'],
    ['an unknown host sentence', new Error('未知的错误'), undefined, '未知的错误'],
    ['an unknown English text', 'bridge unavailable', undefined, 'bridge unavailable'],
  ])('%s', (_, error, record, expected) => {
    expect(en(error, record)).toBe(expected);
  });

  it.each([
    ['zh-CN', '本次连接所需的 IPv4 地址 10.1.2.3 已被本机网卡 Ethernet 2 使用。'],
    ['ru-RU', 'IPv4-адрес 10.1.2.3, необходимый для подключения, уже используется локальным сетевым адаптером Ethernet 2.'],
  ])('details a route conflict in %s', (language, expected) => {
    expect(errorText('RouteConflict', language, conflict)).toBe(expected);
  });

  it('keeps host sentences as they are in Chinese', () => {
    expect(errorText('正在启动连接', 'zh-CN')).toBe('正在启动连接');
  });
});

describe('session status words', () => {
  it.each([
    ['WaitingAccept', 'Waiting for confirmation', 'progress'],
    ['Closed', 'Closed', 'neutral'],
    ['Connected', 'Connected', 'success'],
    ['RECONNECTING', 'Reconnecting', 'progress'],
    ['Failed', 'Failed', 'danger'],
    ['busy', 'The remote device is busy.', 'neutral'],
    ['Sharing', 'Sharing', 'success'],
    ['Hibernating', 'Hibernating', 'neutral'],
    ['', '—', 'neutral'],
    [undefined, '—', 'neutral'],
    [null, '—', 'neutral'],
  ])('%j reads %j in the %s tone', (word, expected, tone) => {
    expect(statusText(word, 'en-US')).toBe(expected);
    expect(statusTone(word)).toBe(tone);
  });

  it('follows the language', () => {
    // Only incoming requests show the word, and they wait for this user, not for the other side.
    expect(statusText('waiting_accept', 'zh-CN')).toBe('等待您确认');
    expect(statusText('Expired', 'ru-RU')).toBe('Истекло');
  });
});

describe('J2534 panel errors', () => {
  it.each([
    ['a host sentence', '请以管理员身份运行后安装或卸载虚拟 J2534 设备', 'installFailed', 'Run Movra as administrator to install or uninstall the virtual J2534 device.'],
    ['an unknown host text', 'E_FAIL', 'installFailed', 'E_FAIL'],
    ['an empty text', '', 'readStatusFailed', 'Could not read the virtual device installation status.'],
    ['a blank text', '  ', 'uninstallFailed', 'Could not uninstall the virtual device.'],
    ['no text', undefined, 'installFailed', 'Could not install the virtual J2534 device.'],
  ])('from %s', (_, hostText, fallback, expected) => {
    expect(panelErrorText(hostText, fallback, 'en-US')).toBe(expected);
  });
});
