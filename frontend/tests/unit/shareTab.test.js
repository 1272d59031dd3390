import { describe, expect, it, vi } from 'vitest';
import { createLanguageState } from '../../src/language.js';
import {
  adapterLabel,
  blockedReason,
  COPIED_MS,
  createShareTab,
  effectiveJ2534,
  j2534Label,
  randomSharePassword,
  RANDOM_BOUND,
  selectionChoices,
} from '../../src/shareTab.js';
import { createWorkspaceState } from '../../src/workspaceState.js';
import appStateFixture from '../fixtures/app-state.json';
import deviceListsFixture from '../fixtures/device-lists.json';
import { fakeBridge, settle } from './fakeBridge.js';

const ADAPTER = deviceListsFixture.networkAdapters[0].guid;
const VCI = deviceListsFixture.j2534Devices[0].id;
const idle = { ...appStateFixture, shareEnabled: false, shareOnline: false, controlConnected: true };

// A mounted workspace over a fake bridge, with the share tab on top.
async function shareSetup(handlers = {}) {
  const bridge = fakeBridge({
    GetAppState: idle,
    GetSettings: { language: '', theme: '', manualAccept: true, maxConnections: 3 },
    RefreshDevices: deviceListsFixture,
    PrepareJ2534Installation: null,
    GetSharePreference: { requiresPassword: true, password: '123456' },
    StartShare: null,
    StopShare: null,
    CopyShareID: null,
    CopySharePassword: null,
    RespondToConnection: null,
    Disconnect: null,
    ...handlers,
  });
  const language = createLanguageState({
    location: { search: '?systemLanguage=en-US' },
    localStorage: { getItem: () => null, setItem: () => {} },
  });
  const ws = createWorkspaceState({ bridge, language, theme: { apply: () => {} } });
  const focusShareButton = vi.fn();
  const share = createShareTab(ws, { bridge, focusShareButton });
  ws.mount();
  await settle();
  return { bridge, ws, share, focusShareButton };
}

describe('random share password', () => {
  it.each([
    ['the first draw below the bound', [0], '000000'],
    ['leading zeros kept', [42], '000042'],
    ['the remainder of a large draw', [4_293_999_999], '999999'],
    ['the bound itself is rejected', [RANDOM_BOUND, 7], '000007'],
    ['every draw at or above the bound is rejected', [2 ** 32 - 1, RANDOM_BOUND + 5, 1_000_001], '000001'],
  ])('%s', (_name, draws, expected) => {
    const queue = [...draws];
    const draw = vi.fn(() => queue.shift());
    expect(randomSharePassword(draw)).toBe(expected);
    expect(draw).toHaveBeenCalledTimes(draws.length);
  });

  it('uses the web crypto source and always gives six digits', () => {
    const spy = vi.spyOn(globalThis.crypto, 'getRandomValues');
    for (let i = 0; i < 50; i += 1) expect(randomSharePassword()).toMatch(/^[0-9]{6}$/);
    expect(spy).toHaveBeenCalled();
    spy.mockRestore();
  });
});

describe('blocked reason', () => {
  const devices = {
    networkAdapters: [{ guid: 'A', canBridge: true }, { guid: 'B', canBridge: false }],
    j2534Devices: [{ id: 'J', aliasIds: ['J-old'] }],
  };
  const base = { state: idle, stateError: null, shareEnabled: false, busy: false, refreshing: false, devices, adapter: '', j2534: '' };
  it.each([
    ['no state and no error', { state: null }, 'serviceChecking'],
    ['no state after a failed read, with a device chosen', { state: null, stateError: new Error('x'), adapter: 'A' }, 'serviceUnavailable'],
    ['a state that does not report the control link', { state: {}, adapter: 'A' }, 'serviceUnavailable'],
    ['control link down beats scanning', { state: { controlConnected: false }, refreshing: true }, 'serviceUnavailable'],
    ['refreshing devices', { refreshing: true, adapter: 'A' }, 'shareScanningDevices'],
    ['no device lists held', { devices: null }, 'shareScanningDevices'],
    ['adapter that cannot bridge', { adapter: 'B' }, 'shareSelectionUnavailable'],
    ['vanished J2534 device', { adapter: 'A', j2534: 'gone' }, 'shareSelectionUnavailable'],
    ['nothing selected with devices present', {}, 'shareSelectDevice'],
    ['nothing selected and nothing shareable', { devices: { networkAdapters: [{ guid: 'B', canBridge: false }], j2534Devices: null } }, 'shareNoAvailableDevices'],
    ['a valid adapter', { adapter: 'A' }, null],
    ['a valid J2534 device only', { j2534: 'J' }, null],
    ['share enabled: never blocked', { shareEnabled: true, state: null }, null],
    ['share action running: never blocked', { busy: true, state: { controlConnected: false } }, null],
  ])('%s', (_name, change, expected) => {
    expect(blockedReason({ ...base, ...change })).toBe(expected);
  });
});

describe('device choices', () => {
  it('labels adapters and J2534 devices from their non-empty parts', () => {
    expect(adapterLabel({ name: 'Ethernet 2', ipv4: ['192.0.2.10/24', '198.51.100.1'], status: '已连接' }, 'ru-RU')).toBe(
      'Ethernet 2 · 192.0.2.10, 198.51.100.1 · Подключён',
    );
    expect(adapterLabel({ name: 'eth0', ipv4: [], status: '' }, 'en-US')).toBe('eth0');
    expect(j2534Label({ name: 'Bench VCI', vendor: 'Bench Tools', architecture: 'x64', api: '04.04' })).toBe(
      'Bench VCI · Bench Tools · x64 · API 04.04',
    );
    expect(j2534Label({ name: 'Bare', vendor: '', architecture: '', api: '' })).toBe('Bare');
  });

  it('keeps a vanished selection visible as a raw choice after "do not share"', () => {
    const items = [{ id: 'J' }];
    const values = (selected) => selectionChoices(items, selected, (d) => d.id, (d) => d.id).map((c) => c.value);
    expect(values('')).toEqual(['', 'J']);
    expect(values('J')).toEqual(['', 'J']);
    expect(values('gone')).toEqual(['', 'gone', 'J']);
  });

  it('resolves a J2534 selection held under an alias to its device', () => {
    const devices = { j2534Devices: [{ id: 'J', aliasIds: ['J-old'] }] };
    expect(effectiveJ2534(devices, 'J-old')).toBe('J');
    expect(effectiveJ2534(devices, 'other')).toBe('other');
    expect(effectiveJ2534(null, '')).toBe('');
  });
});

describe('share tab actions', () => {
  it('keeps one copied mark, restarting its timer on each success', async () => {
    vi.useFakeTimers();
    try {
      const { ws, share } = await shareSetup({ GetAppState: { ...idle, shareId: '123456789', shareEnabled: true, shareRequiresPassword: true } });
      await share.copy('id');
      expect(share.copied.value).toBe('id');
      vi.advanceTimersByTime(1000);
      await share.copy('id');
      vi.advanceTimersByTime(COPIED_MS - 1);
      expect(share.copied.value).toBe('id');
      vi.advanceTimersByTime(1);
      expect(share.copied.value).toBe(null);
      await share.copy('id');
      await share.copy('password');
      expect(share.copied.value).toBe('password');
      vi.advanceTimersByTime(COPIED_MS);
      expect(share.copied.value).toBe(null);
      expect(ws.shareError.value).toBe(null);
    } finally {
      vi.useRealTimers();
    }
  });

  it('refuses copies it may not make and serialises the rest', async () => {
    const { bridge, ws, share } = await shareSetup({ GetAppState: { ...idle, shareId: '' } });
    await share.copy('id');
    await share.copy('password');
    expect(bridge.count('CopyShareID') + bridge.count('CopySharePassword')).toBe(0);
    ws.state.value = { ...idle, shareId: '123456789', shareEnabled: true, shareRequiresPassword: false };
    await share.copy('password');
    expect(bridge.count('CopySharePassword')).toBe(0);
    bridge.hold('CopyShareID');
    const first = share.copy('id');
    await share.copy('id');
    expect(bridge.count('CopyShareID')).toBe(1);
    await bridge.release('CopyShareID', new Error('ClipboardUnavailable'));
    await first;
    expect(ws.shareError.value.message).toBe('ClipboardUnavailable');
    expect(share.copied.value).toBe(null);
  });

  it('drops a failed copy once the share it spoke of has changed, and keeps other errors', async () => {
    const sharing = { ...idle, shareId: '123456789', shareEnabled: true, shareOnline: true, shareRequiresPassword: true, sharePassword: '111111' };
    const { bridge, ws, share } = await shareSetup({ GetAppState: sharing, CopySharePassword: () => Promise.reject(new Error('写入剪贴板失败')) });
    await share.copy('password');
    expect(ws.shareError.value?.message).toBe('写入剪贴板失败');
    // A reload with the same share keeps the line; a new password makes it stale.
    bridge.handlers.GetAppState = { ...sharing };
    await ws.requestReload();
    expect(ws.shareError.value?.message).toBe('写入剪贴板失败');
    bridge.handlers.GetAppState = { ...sharing, sharePassword: '222222' };
    await ws.requestReload();
    expect(ws.shareError.value).toBe(null);
    // Another failure (a stop that failed) is not the copy's and stays.
    ws.shareError.value = new Error('ShareStopFailed');
    bridge.handlers.GetAppState = { ...sharing, shareEnabled: false, shareOnline: false };
    await ws.requestReload();
    expect(ws.shareError.value?.message).toBe('ShareStopFailed');
  });

  it('starts with the chosen devices and the held settings, closing the dialog only on success', async () => {
    const { bridge, ws, share, focusShareButton } = await shareSetup({ StartShare: () => Promise.reject(new Error('ShareAlreadyEnabled')) });
    ws.selectedAdapter.value = ADAPTER;
    ws.selectedJ2534.value = VCI;
    await share.act();
    expect(share.preset.value).toEqual({ requiresPassword: true, password: '123456' });
    await share.confirm('654321');
    expect(bridge.argsOf('StartShare')).toEqual([
      [{ networkAdapterId: ADAPTER, j2534DeviceId: VCI, password: '654321', manualAccept: true, maxConnections: 3 }],
    ]);
    expect(share.preset.value).not.toBe(null);
    expect(ws.shareError.value.message).toBe('ShareAlreadyEnabled');
    expect(ws.shareAction.value).toBe(null);
    bridge.handlers.StartShare = null;
    await share.confirm('');
    expect(share.preset.value).toBe(null);
    expect(ws.shareError.value).toBe(null);
    expect(focusShareButton).toHaveBeenCalled();
  });

  it('sends no manual accept and no limit while no settings are held', async () => {
    const { bridge, ws, share } = await shareSetup({ GetSettings: () => Promise.reject(new Error('x')) });
    ws.selectedJ2534.value = VCI;
    await share.act();
    await share.confirm('');
    expect(bridge.argsOf('StartShare')[0][0]).toMatchObject({ networkAdapterId: '', manualAccept: false, maxConnections: 0 });
  });

  it('goes through the load, start and stop phases with their button texts', async () => {
    const { bridge, ws, share } = await shareSetup();
    ws.selectedAdapter.value = ADAPTER;
    expect(share.buttonKey.value).toBe('startShare');
    bridge.hold('GetSharePreference');
    const loading = share.act();
    expect(share.buttonKey.value).toBe('loading');
    await share.act();
    expect(bridge.count('GetSharePreference')).toBe(1);
    await bridge.release('GetSharePreference');
    await loading;
    bridge.hold('StartShare');
    const starting = share.confirm('');
    expect(share.buttonKey.value).toBe('starting');
    bridge.emit('share:npcap-progress', 'installing');
    expect(share.buttonKey.value).toBe('installingNpcap');
    bridge.handlers.GetAppState = { ...idle, shareEnabled: true, shareOnline: true, shareConfig: { networkAdapterId: ADAPTER, j2534DeviceId: '' } };
    await bridge.release('StartShare');
    await starting;
    expect(ws.npcapProgress.value).toBe(null);
    expect(share.buttonKey.value).toBe('stopShare');
    expect(share.selectionsDisabled.value).toBe(true);
    bridge.hold('StopShare');
    const stopping = share.act();
    expect(share.buttonKey.value).toBe('stopping');
    bridge.handlers.GetAppState = idle;
    await bridge.release('StopShare', new Error('ControlDisconnected'));
    await stopping;
    expect(ws.shareError.value.message).toBe('ControlDisconnected');
    expect(share.buttonKey.value).toBe('startShare');
    expect(ws.selectedAdapter.value).toBe(ADAPTER);
  });

  it('ignores progress words while only a J2534 device is shared', async () => {
    const { bridge, ws, share } = await shareSetup();
    ws.selectedJ2534.value = VCI;
    await share.act();
    bridge.hold('StartShare');
    const starting = share.confirm('');
    bridge.emit('share:npcap-progress', 'downloading');
    expect(share.buttonKey.value).toBe('starting');
    await bridge.release('StartShare');
    await starting;
  });

  it('locks an incoming session while its answer runs and shows failures in the alert line', async () => {
    const { bridge, ws, share } = await shareSetup();
    bridge.hold('RespondToConnection');
    const pending = share.respond('s1', true);
    expect(share.locked.value.has('s1')).toBe(true);
    await share.respond('s1', false);
    await share.disconnect('s1');
    expect(bridge.count('RespondToConnection') + bridge.count('Disconnect')).toBe(1);
    await bridge.release('RespondToConnection', new Error('SessionExpired'));
    await pending;
    expect(bridge.argsOf('RespondToConnection')).toEqual([['s1', true]]);
    expect(ws.generalError.value.message).toBe('SessionExpired');
    expect(share.locked.value.has('s1')).toBe(false);
    await share.disconnect('s1');
    expect(bridge.argsOf('Disconnect')).toEqual([['s1']]);
    expect(ws.generalError.value).toBe(null);
  });

  it('selects the share tab when waiting requests grow, not when one is answered', async () => {
    const waiting = (id) => ({ id, manualAccept: true, status: 'WaitingAccept' });
    const { ws } = await shareSetup();
    ws.tab.value = 'remote';
    ws.state.value = { ...idle, incomingSessions: [waiting('a')] };
    await settle();
    expect(ws.tab.value).toBe('share');
    ws.tab.value = 'remote';
    ws.state.value = { ...idle, incomingSessions: [{ ...waiting('a'), status: 'connected' }] };
    await settle();
    expect(ws.tab.value).toBe('remote');
    ws.state.value = { ...idle, incomingSessions: [{ id: 'b', manualAccept: false, status: 'waiting_accept' }] };
    await settle();
    expect(ws.tab.value).toBe('remote');
  });
});
