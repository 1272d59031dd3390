import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import { createRemoteStore, liveStatus, POLL_MS } from '../../src/remoteStore.js';
import { fakeBridge, settle } from './fakeBridge.js';

const A = '111111111';
const B = '222222222';
const C = '333333333';
const ZERO = '0001-01-01T00:00:00Z';
const EARLIER = '2026-12-16T09:00:00Z';

const session = (id, shareId, status, extra = {}) => ({ id, shareId, status, connectedAt: ZERO, ...extra });

// A store over a fake bridge, bound to account u1 with the control link up.
async function setup({ records = [], visible = true, statuses = { enabled: {}, online: {} } } = {}) {
  const bridge = fakeBridge({
    GetSavedRemoteConnectionRecords: () => records,
    GetRemoteShareStatuses: () => statuses,
    Connect: null,
    Disconnect: null,
    RenameSavedRemoteConnection: null,
    RemoveSavedRemoteConnection: null,
  });
  const shown = ref(visible);
  const failures = [];
  const prompts = [];
  const reload = vi.fn(() => Promise.resolve());
  const store = createRemoteStore({
    bridge,
    reload,
    reportFailure: (shareId, error, routeConflict) => failures.push({ shareId, error: String(error?.message ?? error), routeConflict }),
    requestPassword: (shareId, incorrect) => prompts.push({ shareId, incorrect }),
    isVisible: () => shown.value,
  });
  store.setAccount('u1');
  store.sync([], true, []);
  await nextTick();
  await settle();
  return { bridge, store, shown, failures, prompts, reload };
}

const statusOf = (store, shareId) => store.rows.value.find((r) => r.shareId === shareId)?.status;

afterEach(() => vi.useRealTimers());

describe('session status words', () => {
  it.each([
    ['Connected', 'connected'],
    ['RECONNECTING', 'reconnecting'],
    ['closing', 'closing'],
    ['WaitingAccept', 'connecting'],
    ['', 'connecting'],
    [undefined, 'connecting'],
  ])('%j is live status %s', (status, live) => expect(liveStatus({ status })).toBe(live));
});

describe('rows', () => {
  it('lists connected unsaved sessions first, then the saved records in their order', async () => {
    const { store } = await setup({ records: [{ shareId: B, name: 'Bench' }, { shareId: A }, { shareId: '12' }] });
    store.sync(
      [
        session('s3', C, 'Connected'),
        session('s4', '444444444', 'Pending'),
        session('s5', 'bad', 'Connected'),
      ],
      true,
      null,
    );
    expect(store.rows.value.map((r) => [r.shareId, r.name, r.saved, r.status])).toEqual([
      [C, undefined, false, 'connected'],
      [B, 'Bench', true, 'disconnected'],
      [A, '', true, 'disconnected'],
    ]);
    // The unsaved session that has not connected is not a row; with no attempt it is not pending.
    expect(store.pending.value).toEqual([]);
  });

  it('counts a session with a real connectedAt as connected whatever its status', async () => {
    const { store } = await setup();
    store.sync([session('s1', A, 'Reconnecting', { connectedAt: EARLIER })], true, null);
    expect(store.rows.value.map((r) => [r.shareId, r.status])).toEqual([[A, 'reconnecting']]);
  });

  it('keeps live data and shows the new name at once after a rename', async () => {
    const { store, bridge } = await setup({ records: [{ shareId: A, name: 'Old' }] });
    store.sync([session('s1', A, 'Connected')], true, null);
    bridge.handlers.GetSavedRemoteConnectionRecords = () => [{ shareId: A, name: 'New' }];
    await store.rename(A, 'New');
    const [row] = store.rows.value;
    expect([row.name, row.status, row.session.id]).toEqual(['New', 'connected', 's1']);
  });
});

describe('connect rule inputs', () => {
  it.each([
    ['saved and reported offline', [{ shareId: A }], { enabled: { [A]: true }, online: { [A]: false } }, A, true],
    ['saved and reported disabled', [{ shareId: A }], { enabled: { [A]: false } }, A, true],
    ['saved and reported online', [{ shareId: A }], { enabled: { [A]: true }, online: { [A]: true } }, A, false],
    ['saved with no report', [{ shareId: A }], { enabled: {} }, A, false],
    ['unsaved, whatever the report says', [], { enabled: { [B]: false }, online: { [B]: false } }, B, false],
  ])('%s: unavailable %s', async (_, records, statuses, shareId, unavailable) => {
    const { store } = await setup({ records, statuses });
    expect(store.isUnavailable(shareId)).toBe(unavailable);
  });

  it('refuses a second connect while anything is active for the share ID', async () => {
    const { store, bridge } = await setup();
    bridge.hold('Connect');
    expect(await Promise.race([store.connect(A, ''), settle().then(() => 'waiting')])).toBe('waiting');
    expect(store.hasActive(A)).toBe(true);
    expect(await store.connect(A, '')).toBe(false);
    expect(bridge.count('Connect')).toBe(1);
  });
});

describe('failed Connect calls', () => {
  it.each([
    ['an empty password to a share that wants one', '', 'SharePasswordRequired', [{ shareId: A, incorrect: false }], []],
    ['a wrong password', '123', 'InvalidSharePassword', [{ shareId: A, incorrect: true }], []],
    ['another failure', '', 'ShareOffline', [], [{ shareId: A, error: 'ShareOffline', routeConflict: null }]],
  ])('%s', async (_, password, code, prompts, failures) => {
    const run = await setup();
    run.bridge.handlers.Connect = () => {
      throw new Error(code);
    };
    await run.store.connect(A, password);
    expect(run.prompts).toEqual(prompts);
    expect(run.failures).toEqual(failures);
    expect(run.store.hasActive(A)).toBe(false);
    expect(run.reload).toHaveBeenCalledWith(true);
  });

  it('marks a saved row as failed', async () => {
    const { store, bridge } = await setup({ records: [{ shareId: A }] });
    bridge.handlers.Connect = () => {
      throw new Error('ShareOffline');
    };
    await store.connect(A, '');
    expect(statusOf(store, A)).toBe('connectionFailed');
  });

  it('is dropped when the account changed during the call', async () => {
    const { store, bridge, failures, reload } = await setup();
    bridge.hold('Connect');
    const connecting = store.connect(A, '');
    await settle();
    store.setAccount('u2');
    reload.mockClear();
    await bridge.release('Connect', new Error('ShareOffline'));
    await connecting;
    expect(failures).toEqual([]);
    expect(reload).not.toHaveBeenCalled();
  });
});

describe('ends of connections', () => {
  it('disconnects a session cancelled before it was listed, and settles its end as manual', async () => {
    const { store, bridge, failures } = await setup();
    bridge.hold('Connect');
    const connecting = store.connect(A, '');
    await settle();
    store.cancel(A);
    await bridge.release('Connect');
    await connecting;
    store.sync([session('s1', A, 'Pending')], true, []);
    await settle();
    expect(bridge.argsOf('Disconnect')).toEqual([['s1']]);
    expect(store.pending.value).toEqual([{ shareId: A, cancelled: true, reconnecting: false }]);
    store.sync([], true, [session('s1', A, 'Failed', { reason: 'ConnectionRejected' })]);
    expect(failures).toEqual([]);
    expect(store.hasActive(A)).toBe(false);
    expect(store.rows.value).toEqual([]);
  });

  it('reports a declined attempt on an unsaved share and leaves no row', async () => {
    const { store, failures } = await setup();
    await store.connect(A, '');
    store.sync([session('s1', A, 'WaitingAccept')], true, []);
    store.sync([], true, null);
    expect(statusOf(store, A)).toBeUndefined();
    store.sync([], true, [session('s1', A, 'Failed', { reason: 'ConnectionRejected' })]);
    expect(failures).toEqual([{ shareId: A, error: 'ConnectionRejected', routeConflict: null }]);
    expect(store.rows.value).toEqual([]);
  });

  it('shows a live session that left the list as closing until history settles it', async () => {
    const { store } = await setup({ records: [{ shareId: A }] });
    store.sync([session('s1', A, 'Connected', { connectedAt: EARLIER })], true, null);
    store.sync([], true, null);
    expect(store.rows.value.map((r) => [r.status, r.busy])).toEqual([['closing', true]]);
    store.sync([], true, [session('s1', A, 'Closed', { connectedAt: EARLIER })]);
    expect(store.rows.value.map((r) => [r.status, r.error])).toEqual([['disconnected', null]]);
  });

  it.each([
    ['with a reason', 'ShareOffline', 'ShareOffline'],
    ['with no reason', '', 'TransportFailure'],
  ])('marks a failed saved session as failed %s', async (_, reason, shown) => {
    const { store } = await setup({ records: [{ shareId: A }] });
    store.sync([session('s1', A, 'Connected', { connectedAt: EARLIER })], true, null);
    store.sync([], true, [session('s1', A, 'Failed', { reason, connectedAt: EARLIER })]);
    expect(store.rows.value.map((r) => [r.status, r.error])).toEqual([['connectionFailed', shown]]);
  });

  it('reads the records after a connected unsaved session ends', async () => {
    const { store, bridge } = await setup();
    store.sync([session('s1', A, 'Connected', { connectedAt: EARLIER })], true, null);
    await settle();
    const before = bridge.count('GetSavedRemoteConnectionRecords');
    bridge.handlers.GetSavedRemoteConnectionRecords = () => [{ shareId: A }];
    store.sync([], true, [session('s1', A, 'Closed', { connectedAt: EARLIER })]);
    await settle();
    expect(bridge.count('GetSavedRemoteConnectionRecords')).toBe(before + 1);
    expect(store.rows.value.map((r) => [r.shareId, r.status, r.saved])).toEqual([[A, 'disconnected', true]]);
  });

  it('asks for the password again when the final session was refused for its password', async () => {
    const { store, prompts, failures } = await setup();
    await store.connect(A, '999');
    store.sync([session('s1', A, 'Authorizing')], true, []);
    store.sync([], true, [session('s1', A, 'Failed', { reason: 'InvalidSharePassword' })]);
    expect(prompts).toEqual([{ shareId: A, incorrect: true }]);
    expect(failures).toEqual([]);
  });

  it('does not end a new attempt with the session that history already held', async () => {
    const { store } = await setup();
    store.sync([], true, [session('old', A, 'Failed', { reason: 'ShareOffline' })]);
    await store.connect(A, '');
    store.sync([], true, [session('old', A, 'Failed', { reason: 'ShareOffline' })]);
    expect(store.hasActive(A)).toBe(true);
  });
});

describe('disconnects', () => {
  it.each([
    ['the control link is down and the code says unavailable', false, 'ControlDisconnected', true],
    ['the same code with detail', false, 'ControlUnavailable (dial)', true],
    ['the link is up', true, 'ControlDisconnected', false],
    ['another code', false, 'SessionExpired', false],
    // The translated text of the code is not a code: only the host's code word counts.
    ['the text the page shows for that code', false, 'The control server is unavailable.', false],
  ])('a failure while %s is retried: %s', async (_, linkUp, code, retried) => {
    const { store, bridge, failures } = await setup({ records: [{ shareId: A }] });
    store.sync([session('s1', A, 'Connected')], true, null);
    bridge.handlers.Disconnect = () => {
      throw new Error(code);
    };
    store.sync([session('s1', A, 'Connected')], linkUp, null);
    store.cancel(A);
    await settle();
    expect(store.rows.value[0].busy).toBe(retried);
    expect(failures.length).toBe(retried ? 0 : 1);
    if (!retried) return;
    bridge.handlers.Disconnect = null;
    store.sync([session('s1', A, 'Reconnecting')], false, null);
    await settle();
    expect(bridge.count('Disconnect')).toBe(1);
    store.sync([session('s1', A, 'Connected')], true, null);
    await settle();
    expect(bridge.count('Disconnect')).toBe(2);
  });

  it('sends one disconnect per session however often it is asked', async () => {
    const { store, bridge } = await setup();
    store.sync([session('s1', A, 'Connected')], true, null);
    bridge.hold('Disconnect');
    store.cancel(A);
    store.cancel(A);
    await settle();
    expect(bridge.count('Disconnect')).toBe(1);
  });
});

describe('records', () => {
  it('drops a read started before a rename', async () => {
    const { store, bridge } = await setup({ records: [{ shareId: A, name: 'Old' }] });
    bridge.hold('GetSavedRemoteConnectionRecords');
    store.sync([session('s1', A, 'Connected')], true, null); // a new connection reads the records
    await settle();
    bridge.handlers.GetSavedRemoteConnectionRecords = () => [{ shareId: A, name: 'New' }];
    await store.rename(A, 'New');
    await settle();
    await bridge.release('GetSavedRemoteConnectionRecords', null, [{ shareId: A, name: 'Old' }]);
    expect(store.rows.value[0].name).toBe('New');
  });

  it.each([
    ['no account', null, A, 'RemoteConnectionNotFound'],
    ['an unsaved share ID', 'u1', B, 'RemoteConnectionNotFound'],
  ])('rename and remove refuse %s', async (_, account, shareId, code) => {
    const { store } = await setup({ records: [{ shareId: A }] });
    store.setAccount(account);
    await expect(store.rename(shareId, 'x')).rejects.toThrow(code);
    await expect(store.remove(shareId)).rejects.toThrow(code);
  });

  it('refuses to remove a record in use and removes an idle one', async () => {
    const { store, bridge } = await setup({ records: [{ shareId: A }, { shareId: B }] });
    store.sync([session('s1', A, 'Connected')], true, null);
    await expect(store.remove(A)).rejects.toThrow('RemoteConnectionInUse');
    bridge.handlers.GetSavedRemoteConnectionRecords = () => [{ shareId: A }];
    await store.remove(B);
    expect(store.rows.value.map((r) => r.shareId)).toEqual([A]);
    expect(bridge.argsOf('RemoveSavedRemoteConnection')).toEqual([[B]]);
  });

  it('shows a failed read as the list error until the next good read', async () => {
    const { store, bridge } = await setup({ records: [{ shareId: A }] });
    bridge.handlers.GetSavedRemoteConnectionRecords = () => {
      throw new Error('ControlRequestFailed (Unavailable)');
    };
    store.sync([session('s1', B, 'Connected')], true, null);
    await settle();
    expect(store.listError?.message).toBe('ControlRequestFailed (Unavailable)');
    bridge.handlers.GetSavedRemoteConnectionRecords = () => [{ shareId: A }];
    store.sync([session('s2', C, 'Connected')], true, null);
    await settle();
    expect(store.listError).toBeNull();
  });

  it('applies no records fetched for an account that is no longer bound', async () => {
    const { store, bridge } = await setup();
    bridge.handlers.GetSavedRemoteConnectionRecords = () => [{ shareId: A }];
    bridge.hold('GetSavedRemoteConnectionRecords');
    store.sync([session('s1', B, 'Connected')], true, null);
    await settle();
    store.setAccount('u2');
    store.sync([], true, null);
    await settle();
    await bridge.release('GetSavedRemoteConnectionRecords');
    expect(store.rows.value.map((r) => r.shareId)).toEqual([A]); // from u2's own read
    expect(store.accountId).toBe('u2');
  });
});

describe('polls', () => {
  beforeEach(() => vi.useFakeTimers());

  it('read records and statuses every 15 s only while the tab is visible', async () => {
    const { store, bridge, shown } = await setup({ records: [{ shareId: A }], statuses: { enabled: { [A]: true } } });
    const counts = () => [bridge.count('GetSavedRemoteConnectionRecords'), bridge.count('GetRemoteShareStatuses')];
    const start = counts();
    await vi.advanceTimersByTimeAsync(POLL_MS);
    await settle();
    expect(counts()).toEqual([start[0] + 1, start[1] + 1]);
    expect(store.rows.value[0].shareEnabled).toBe(true);

    shown.value = false;
    await nextTick();
    await settle();
    const hidden = counts();
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    await settle();
    expect(counts()).toEqual(hidden);
    // The last statuses stay while the tab is hidden.
    expect(store.rows.value[0].shareEnabled).toBe(true);

    shown.value = true;
    await nextTick();
    await settle();
    expect(counts()).toEqual([hidden[0] + 1, hidden[1] + 1]);
    store.dispose();
  });

  it('clear the statuses when the control link goes down and ask for all saved IDs in one call', async () => {
    const { store, bridge } = await setup({
      records: [{ shareId: A }, { shareId: B }],
      statuses: { enabled: { [A]: true, [B]: false } },
    });
    expect(bridge.argsOf('GetRemoteShareStatuses').at(-1)).toEqual([[A, B]]);
    expect(store.isUnavailable(B)).toBe(true);
    store.sync([], false, null);
    await nextTick();
    expect(store.isUnavailable(B)).toBe(false);
    expect(store.rows.value.map((r) => r.shareEnabled)).toEqual([undefined, undefined]);
    store.dispose();
  });

  it('treat a failed status read as no statuses', async () => {
    const { store, bridge } = await setup({ records: [{ shareId: A }], statuses: { enabled: { [A]: false } } });
    expect(store.isUnavailable(A)).toBe(true);
    bridge.handlers.GetRemoteShareStatuses = () => {
      throw new Error('ControlDisconnected');
    };
    await vi.advanceTimersByTimeAsync(POLL_MS);
    await settle();
    expect(store.isUnavailable(A)).toBe(false);
    store.dispose();
  });
});
