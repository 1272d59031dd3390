import { describe, expect, it, vi } from 'vitest';
import { createLanguageState } from '../../src/language.js';
import { createTheme } from '../../src/theme.js';
import { createWorkspaceState } from '../../src/workspaceState.js';
import appStateFixture from '../fixtures/app-state.json';
import deviceListsFixture from '../fixtures/device-lists.json';
import { fakeBridge, settle } from './fakeBridge.js';

const signedIn = (id = 'u1', extra = {}) => ({
  ...appStateFixture,
  userLoggedIn: true,
  user: { id, username: `user-${id}`, email: `${id}@example.test`, googleLinked: false },
  ...extra,
});
const signedOut = () => ({ ...appStateFixture, userLoggedIn: false, user: null, outgoingSessions: [] });

function setup(handlers = {}, { stored = null, systemLanguage = 'en-US' } = {}) {
  const bridge = fakeBridge({
    GetAppState: signedOut(),
    GetConnectionHistory: [],
    GetSettings: { language: '', theme: '' },
    RefreshDevices: deviceListsFixture,
    PrepareJ2534Installation: null,
    GetSavedRemoteConnectionRecords: [],
    GetRemoteShareStatuses: { enabled: {} },
    Logout: null,
    SetRemoteOnlyOnline: null,
    ...handlers,
  });
  const storage = new Map(stored ? [['movra.language', stored]] : []);
  const language = createLanguageState({
    location: { search: `?systemLanguage=${systemLanguage}` },
    localStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) },
  });
  const attributes = {};
  const theme = createTheme({ setAttribute: (name, value) => (attributes[name] = value) }, () => null);
  const hooks = { focusSignIn: vi.fn(), focusRemoteInput: vi.fn() };
  const ws = createWorkspaceState({ bridge, language, theme, ...hooks });
  return { bridge, ws, language, storage, attributes, hooks };
}

async function mounted(handlers, options) {
  const run = setup(handlers, options);
  run.ws.mount();
  await settle();
  return run;
}

describe('state reload', () => {
  it('makes exactly one more call for ten events during one GetAppState call', async () => {
    const { bridge } = await mounted();
    bridge.hold('GetAppState');
    bridge.emit('session:traffic');
    for (let i = 0; i < 10; i += 1) bridge.emit('session:traffic');
    await bridge.release('GetAppState');
    await settle();
    expect(bridge.count('GetAppState')).toBe(3); // start-up, the held one, one more
  });

  it('discards a pass that a user change overtook, resets the remote side and clears the typed ID', async () => {
    const { bridge, ws } = await mounted({ GetAppState: signedIn('u1') });
    expect(ws.remote.accountId).toBe('u1');
    ws.remoteInput.value = '123 456 789';
    bridge.hold('GetAppState');
    bridge.emit('control:status');
    await settle();
    bridge.emit('user:status');
    expect(ws.remote.accountId).toBeNull();
    expect(ws.remoteInput.value).toBe('');
    bridge.handlers.GetAppState = signedIn('u2');
    // The overtaken pass would bring u1 back; it is discarded and a fresh pass binds u2.
    await bridge.release('GetAppState', null, signedIn('u1'));
    await settle();
    expect(ws.remote.accountId).toBe('u2');
    expect(ws.state.value.user.id).toBe('u2');
  });

  it.each([
    ['the first pass for an account', [], 1],
    ['a session:closed event', ['session:closed'], 2],
    ['an ordinary event, with history read already', ['share:status'], 1],
  ])('reads the connection history after %s', async (_, events, reads) => {
    const { bridge } = await mounted({ GetAppState: signedIn() });
    for (const name of events) bridge.emit(name);
    await settle();
    expect(bridge.count('GetConnectionHistory')).toBe(reads);
  });

  it('reads the history when an outgoing session vanished', async () => {
    const live = { id: 'o1', shareId: '111111111', status: 'Connected' };
    const { bridge } = await mounted({ GetAppState: signedIn('u1', { outgoingSessions: [live] }) });
    bridge.handlers.GetAppState = signedIn('u1', { outgoingSessions: [] });
    bridge.emit('session:updated');
    await settle();
    expect(bridge.count('GetConnectionHistory')).toBe(2);
  });

  it('keeps the last state on a failed read, shows the error, and clears it with the next good pass', async () => {
    const { bridge, ws } = await mounted();
    const first = ws.state.value;
    bridge.handlers.GetAppState = () => {
      throw new Error('ControlDisconnected');
    };
    bridge.emit('share:status');
    await settle();
    expect(ws.state.value).toBe(first);
    expect(ws.stateError.value.message).toBe('ControlDisconnected');
    bridge.handlers.GetAppState = signedOut();
    bridge.emit('share:status');
    await settle();
    expect(ws.stateError.value).toBeNull();
  });

  it('takes the running share configuration as the selection', async () => {
    const { ws } = await mounted({ GetAppState: { ...signedOut(), shareEnabled: true } });
    expect([ws.selectedAdapter.value, ws.selectedJ2534.value]).toEqual([
      appStateFixture.shareConfig.networkAdapterId,
      appStateFixture.shareConfig.j2534DeviceId,
    ]);
  });

  it('does nothing after unmount', async () => {
    const { bridge, ws } = await mounted();
    ws.unmount();
    bridge.emit('share:status');
    await ws.requestReload();
    expect(bridge.count('GetAppState')).toBe(1);
    expect(bridge.listenerCount()).toBe(0);
  });
});

describe('device refresh', () => {
  it('refreshes once more for a device change that arrives while a refresh runs', async () => {
    const { bridge, ws } = setup();
    bridge.hold('RefreshDevices');
    ws.mount();
    await settle();
    bridge.emit('device:changed');
    bridge.emit('device:changed');
    expect(ws.refreshingDevices.value).toBe(true);
    await bridge.release('RefreshDevices');
    await settle();
    expect(bridge.count('RefreshDevices')).toBe(2);
    expect(ws.refreshingDevices.value).toBe(false);
    expect(ws.devices.value).toEqual(deviceListsFixture);
  });

  it.each([
    ['both lists fail', false, false, { networkAdapters: null, j2534Devices: null }],
    ['adapters answer, J2534 fails', true, false, { networkAdapters: deviceListsFixture.networkAdapters, j2534Devices: null }],
    ['both answer', true, true, deviceListsFixture],
  ])('falls back to the two lists when RefreshDevices fails: %s', async (_, adapters, j2534, lists) => {
    const broken = () => {
      throw new Error('ControlRequestFailed (Unavailable)');
    };
    const { ws } = await mounted({
      RefreshDevices: broken,
      ListNetworkAdapters: adapters ? () => deviceListsFixture.networkAdapters : broken,
      ListJ2534Devices: j2534 ? () => deviceListsFixture.j2534Devices : broken,
    });
    expect(ws.devices.value).toEqual(lists);
    expect(ws.deviceError.value.message).toBe('ControlRequestFailed (Unavailable)');
  });
});

describe('settings and language', () => {
  it.each([
    ['an empty theme is dark', { theme: '' }, 'dark'],
    ['light', { theme: 'light' }, 'light'],
    ['system', { theme: 'system' }, 'system'],
  ])('%s', async (_, settings, attribute) => {
    const { attributes } = await mounted({ GetSettings: { language: '', ...settings } });
    expect(attributes['data-movra-theme']).toBe(attribute);
  });

  it.each([
    ['a stored preference applies before settings arrive', 'ru-RU', null, 'ru-RU', 'ru-RU'],
    ['settings "auto" replace it by the system language and store it', 'ru-RU', 'auto', 'en-US', 'auto'],
    ['an empty settings language leaves it', 'ru-RU', '', 'ru-RU', 'ru-RU'],
    ['settings "zh-CN" win', null, 'zh-CN', 'zh-CN', 'zh-CN'],
  ])('%s', async (_, stored, settingsLanguage, effective, storedAfter) => {
    const handlers = settingsLanguage === null ? { GetSettings: () => new Promise(() => {}) } : { GetSettings: { language: settingsLanguage, theme: '' } };
    const { language, storage } = await mounted(handlers, { stored });
    expect(language.effective.value).toBe(effective);
    expect(storage.get('movra.language') ?? null).toBe(storedAfter);
  });

  it('shows a failed settings read in the alert line and keeps the theme', async () => {
    const { ws, attributes } = await mounted({
      GetSettings: () => {
        throw new Error('StorageUnavailable');
      },
      GetAppState: () => new Promise(() => {}),
    });
    expect(ws.stateError.value.message).toBe('StorageUnavailable');
    expect(attributes['data-movra-theme']).toBeUndefined();
  });
});

describe('events with payloads', () => {
  it.each([
    ['downloading during a start with an adapter', 'start', 'eth0', 'downloading', 'downloading'],
    ['installing during a start with an adapter', 'start', 'eth0', 'installing', 'installing'],
    ['another word', 'start', 'eth0', 'done', null],
    ['no start running', 'stop', 'eth0', 'downloading', null],
    ['no adapter selected', 'start', '', 'downloading', null],
  ])('npcap progress: %s', async (_, phase, adapter, word, shown) => {
    const { bridge, ws } = await mounted();
    ws.shareAction.value = phase;
    ws.selectedAdapter.value = adapter;
    bridge.emit('share:npcap-progress', word);
    expect(ws.npcapProgress.value).toBe(shown);
  });

  it('takes a non-empty app:error as the general error and ignores an empty one', async () => {
    const { bridge, ws } = await mounted();
    bridge.emit('app:error', 'ShareOffline');
    bridge.emit('app:error', '');
    expect(ws.generalError.value).toBe('ShareOffline');
  });
});

describe('sign-out', () => {
  it('forgets the account at once, shows the remote tab and asks for the sign-in form', async () => {
    const { bridge, ws, hooks } = await mounted({ GetAppState: signedIn() });
    bridge.hold('GetAppState');
    ws.dialog.value = 'account';
    await ws.signOut();
    expect(ws.remote.accountId).toBeNull();
    expect(ws.state.value).toMatchObject({ userLoggedIn: false, remoteOnlyOnline: false, outgoingSessions: [] });
    expect(ws.state.value.user).toBeUndefined();
    expect([ws.dialog.value, ws.tab.value, ws.signingOut.value]).toEqual([null, 'remote', false]);
    expect(hooks.focusSignIn).toHaveBeenCalledOnce();
    expect(bridge.count('GetAppState')).toBe(2);
  });

  it('shows a failed sign-out as the general error and stays signed in', async () => {
    const { ws } = await mounted({
      GetAppState: signedIn(),
      Logout: () => {
        throw new Error('ControlDisconnected');
      },
    });
    await ws.signOut();
    expect(ws.generalError.value.message).toBe('ControlDisconnected');
    expect(ws.remote.accountId).toBe('u1');
  });
});

describe('sign-in changes', () => {
  it('moves the focus to the share ID field when a sign-in shows the remote tab', async () => {
    const { bridge, ws, hooks } = await mounted();
    ws.tab.value = 'remote';
    bridge.handlers.GetAppState = signedIn();
    bridge.emit('user:status');
    await settle();
    expect(hooks.focusRemoteInput).toHaveBeenCalledOnce();
  });

  it.each([
    ['closes an open account page', 'account', null],
    ['leaves the settings page open', 'settings', 'settings'],
  ])('a sign-out from elsewhere %s', async (_, open, after) => {
    const { bridge, ws, hooks } = await mounted({ GetAppState: signedIn() });
    ws.dialog.value = open;
    bridge.handlers.GetAppState = signedOut();
    bridge.emit('user:status');
    await settle();
    expect(ws.dialog.value).toBe(after);
    expect(hooks.focusSignIn).not.toHaveBeenCalled();
  });
});

describe('password prompts and the online filter', () => {
  it('queues one prompt per share ID, shown only while no page dialog is open', async () => {
    const { ws } = await mounted({ GetAppState: signedIn() });
    ws.requestPassword('111111111', false);
    ws.requestPassword('111111111', true);
    ws.requestPassword('222222222', true);
    expect(ws.passwordQueue.value).toEqual([
      { shareId: '111111111', incorrect: false },
      { shareId: '222222222', incorrect: true },
    ]);
    ws.dialog.value = 'settings';
    expect(ws.currentPrompt.value).toBeNull();
    ws.dialog.value = null;
    ws.closePrompt('222222222'); // not the current one
    expect(ws.currentPrompt.value.shareId).toBe('111111111');
    ws.closePrompt('111111111');
    expect(ws.currentPrompt.value.shareId).toBe('222222222');
  });

  it('connects from a prompt only when it is the current one and the connect rule holds', async () => {
    const { ws, bridge } = await mounted({ GetAppState: signedIn() });
    ws.requestPassword('111111111', false);
    ws.requestPassword('222222222', false);
    expect(ws.confirmPrompt('222222222', '42')).toBe(false);
    expect(ws.confirmPrompt('111111111', '42')).toBe(true);
    await settle();
    expect(bridge.argsOf('Connect')).toEqual([['111111111', '42']]);
    expect(ws.passwordQueue.value.map((p) => p.shareId)).toEqual(['222222222']);
    // While 111111111 has an attempt running its prompt would be refused by the connect rule.
    ws.requestPassword('111111111', true);
    bridge.hold('Connect');
    ws.closePrompt('222222222');
    ws.connect('111111111', '');
    expect(ws.confirmPrompt('111111111', '43')).toBe(false);
  });

  it('ignores a password request with no account bound', async () => {
    const { ws } = await mounted();
    ws.requestPassword('111111111', false);
    expect(ws.passwordQueue.value).toEqual([]);
  });

  it.each([
    ['a good save', null, true, null],
    ['a failed save', 'ControlDisconnected', false, 'ControlDisconnected'],
  ])('shows the pending value during %s, then the outcome', async (_, failure, after, error) => {
    const { bridge, ws } = await mounted({ GetAppState: signedIn('u1', { remoteOnlyOnline: false }) });
    bridge.hold('SetRemoteOnlyOnline');
    const saving = ws.setOnlyOnline(true);
    await settle();
    expect(ws.onlyOnline.value).toBe(true);
    await ws.setOnlyOnline(false); // refused while a save runs
    expect(bridge.count('SetRemoteOnlyOnline')).toBe(1);
    // The held state reload shows that a good save applies the value at once, before any reload.
    bridge.hold('GetAppState');
    await bridge.release('SetRemoteOnlyOnline', failure ? new Error(failure) : null);
    expect(ws.onlyOnline.value).toBe(after);
    bridge.handlers.GetAppState = signedIn('u1', { remoteOnlyOnline: after });
    if (!failure) await bridge.release('GetAppState');
    await saving;
    expect(ws.onlyOnline.value).toBe(after);
    expect(ws.pendingOnlineSave.value).toBeNull();
    expect(ws.onlineFilterError.value?.message ?? null).toBe(error);
    expect(bridge.argsOf('SetRemoteOnlyOnline')).toEqual([['u1', true]]);
  });
});

describe('connect rule', () => {
  it.each([
    ['a 9-digit ID of another device', '987654321', true, true],
    ['the own share ID', appStateFixture.shareId, true, false],
    ['eight digits', '98765432', true, false],
    ['while the control link is down', '987654321', false, false],
  ])('%s', async (_, shareId, controlConnected, allowed) => {
    const { ws } = await mounted({ GetAppState: signedIn('u1', { controlConnected }) });
    expect(ws.canConnect(shareId)).toBe(allowed);
  });

  it('refuses everything while signed out', async () => {
    const { ws } = await mounted();
    expect(ws.canConnect('987654321')).toBe(false);
  });
});
