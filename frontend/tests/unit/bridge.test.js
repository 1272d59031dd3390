import { describe, expect, it, vi } from 'vitest';
import { CANCELED_ERROR, DISPATCH_NAME, NO_HOST_ERROR, SERVICE_NAME, createBridge } from '../../src/bridge.js';

// A scope with a host handler that records what the page posts.
function hostScope() {
  const posted = [];
  const scope = { webkit: { messageHandlers: { movra: { postMessage: (text) => posted.push(JSON.parse(text)) } } } };
  const bridge = createBridge(scope);
  bridge.install();
  const send = (message) => scope[DISPATCH_NAME](JSON.stringify(message));
  const calls = () => posted.filter((m) => m.type === 'call');
  return { scope, posted, bridge, send, calls };
}

describe('calls', () => {
  it('posts the service method by its full name with the arguments in order', () => {
    const { bridge, calls } = hostScope();
    bridge.callService('Connect', ['123456789', '']);
    bridge.call('shell:openURL', ['https://movra.example/']);
    expect(calls()).toEqual([
      { type: 'call', id: 1, method: `${SERVICE_NAME}.Connect`, args: ['123456789', ''] },
      { type: 'call', id: 2, method: 'shell:openURL', args: ['https://movra.example/'] },
    ]);
  });

  it.each([
    ['a record', { type: 'result', result: { controlConnected: true } }, { controlConnected: true }],
    ['a list', { type: 'result', result: [1, 2] }, [1, 2]],
    ['a text', { type: 'result', result: 'secret' }, 'secret'],
    ['nothing', { type: 'result' }, null],
  ])('resolves with %s', async (_, answer, expected) => {
    const { bridge, send } = hostScope();
    const pending = bridge.callService('GetAppState');
    send({ ...answer, id: 1 });
    await expect(pending).resolves.toEqual(expected);
  });

  it.each([
    ['a code word', 'ControlDisconnected', 'ControlDisconnected'],
    ['a Chinese sentence', '请先停止当前连接。', '请先停止当前连接。'],
    ['a missing text', undefined, ''],
    ['a text that is not a string', 42, ''],
  ])('rejects with the host error text for %s', async (_, error, message) => {
    const { bridge, send } = hostScope();
    const pending = bridge.callService('StartShare', [{}]);
    send({ type: 'error', id: 1, error });
    await expect(pending).rejects.toThrow(new Error(message));
  });

  it('matches answers that arrive out of order to their calls', async () => {
    const { bridge, send } = hostScope();
    const first = bridge.callService('GetAppState');
    const second = bridge.callService('GetSettings');
    send({ type: 'result', id: 2, result: 'settings' });
    send({ type: 'result', id: 1, result: 'state' });
    await expect(Promise.all([first, second])).resolves.toEqual(['state', 'settings']);
  });

  it('ignores a second answer to the same call', async () => {
    const { bridge, send } = hostScope();
    const pending = bridge.callService('GetAppState');
    send({ type: 'result', id: 1, result: 'first' });
    send({ type: 'error', id: 1, error: 'late' });
    await expect(pending).resolves.toBe('first');
  });

  it('fails at once without a host', async () => {
    const bridge = createBridge({});
    bridge.install();
    await expect(bridge.callService('GetAppState')).rejects.toThrow(NO_HOST_ERROR);
  });
});

describe('cancellation', () => {
  it('tells the host and still settles with the host answer', async () => {
    const { bridge, posted, send } = hostScope();
    const controller = new AbortController();
    const pending = bridge.callService('LoginWithGoogle', [], { signal: controller.signal });
    controller.abort();
    expect(posted.at(-1)).toEqual({ type: 'cancel', id: 1 });
    send({ type: 'error', id: 1, error: 'context canceled' });
    await expect(pending).rejects.toThrow('context canceled');
  });

  it('sends no call for a signal that was already aborted', async () => {
    const { bridge, calls } = hostScope();
    const pending = bridge.callService('ReplaceGoogleLogin', [], { signal: AbortSignal.abort() });
    await expect(pending).rejects.toThrow(CANCELED_ERROR);
    expect(calls()).toEqual([]);
  });

  it('sends no cancel once the call has been answered', async () => {
    const { bridge, posted, send } = hostScope();
    const controller = new AbortController();
    const pending = bridge.callService('LoginWithGoogle', [], { signal: controller.signal });
    send({ type: 'result', id: 1 });
    await pending;
    controller.abort();
    expect(posted.filter((m) => m.type === 'cancel')).toEqual([]);
  });
});

describe('events', () => {
  it('hands the payload to every listener as data, never as script', () => {
    const { bridge, send, scope } = hostScope();
    const payload = '</script><script>globalThis.injected = 1</script>");globalThis.injected=1;("';
    const seen = [];
    bridge.on('app:error', (data) => seen.push(['a', data]));
    bridge.on('app:error', (data) => seen.push(['b', data]));
    send({ type: 'event', name: 'app:error', data: payload });
    expect(seen).toEqual([
      ['a', payload],
      ['b', payload],
    ]);
    expect(globalThis.injected).toBeUndefined();
    expect(scope.injected).toBeUndefined();
  });

  it.each([
    ['missing', undefined, ''],
    ['null', null, ''],
    ['a number', 3, '3'],
  ])('gives a text payload when the data is %s', (_, data, expected) => {
    const { bridge, send } = hostScope();
    const listener = vi.fn();
    bridge.on('share:npcap-progress', listener);
    send({ type: 'event', name: 'share:npcap-progress', data });
    expect(listener).toHaveBeenCalledWith(expected);
  });

  it('stops calling a listener once it is removed, and only that one', () => {
    const { bridge, send } = hostScope();
    const removed = vi.fn();
    const kept = vi.fn();
    const off = bridge.on('session:traffic', removed);
    bridge.on('session:traffic', kept);
    off();
    send({ type: 'event', name: 'session:traffic', data: '' });
    expect(removed).not.toHaveBeenCalled();
    expect(kept).toHaveBeenCalledOnce();
  });

  it('keeps delivering when one listener throws', () => {
    const { bridge, send } = hostScope();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    bridge.on('share:status', () => {
      throw new Error('broken');
    });
    bridge.on('share:status', after);
    send({ type: 'event', name: 'share:status', data: '' });
    expect(after).toHaveBeenCalledOnce();
    error.mockRestore();
  });
});

describe('dispatcher', () => {
  it('is installed for the host and announces itself', () => {
    const { scope, posted } = hostScope();
    expect(typeof scope[DISPATCH_NAME]).toBe('function');
    expect(posted).toEqual([{ type: 'ready' }]);
  });

  it.each([
    ['an object instead of a text', { type: 'result', id: 1, result: 'x' }],
    ['bad JSON', '{"type":'],
    ['JSON null', 'null'],
    ['a JSON text that is not an object', '"result"'],
    ['an unknown type', '{"type":"eval","id":1,"result":"x"}'],
    ['an unknown id', '{"type":"result","id":99,"result":"x"}'],
    ['an event without a name', '{"type":"event","data":"x"}'],
  ])('drops %s and leaves the pending call alone', async (_, message) => {
    const { bridge, scope, send } = hostScope();
    const pending = bridge.callService('GetAppState');
    expect(() => scope[DISPATCH_NAME](message)).not.toThrow();
    send({ type: 'result', id: 1, result: 'state' });
    await expect(pending).resolves.toBe('state');
  });
});

// A host whose postMessage answers through its own promise, as the desktop window's does.
function replyScope(answer) {
  const posted = [];
  const scope = {
    webkit: {
      messageHandlers: {
        movra: {
          postMessage: (text) => {
            const message = JSON.parse(text);
            posted.push(message);
            return answer(message);
          },
        },
      },
    },
  };
  const bridge = createBridge(scope);
  bridge.install();
  return { scope, posted, bridge };
}

describe('replies', () => {
  it.each([
    ['a record', '{"controlConnected":true}', { controlConnected: true }],
    ['a text', '"secret"', 'secret'],
    ['null', 'null', null],
    ['not JSON', 'oops', null],
    ['not a text', 7, null],
  ])('resolve with %s', async (_, text, expected) => {
    const { bridge } = replyScope((m) => Promise.resolve(m.type === 'call' ? text : 'null'));
    await expect(bridge.callService('GetAppState')).resolves.toEqual(expected);
  });

  it.each([
    ['an Error', new Error('ControlDisconnected'), 'ControlDisconnected'],
    ['a text', '请先停止当前连接。', '请先停止当前连接。'],
  ])('reject with the host text from %s', async (_, reason, expected) => {
    const { bridge } = replyScope((m) => (m.type === 'call' ? Promise.reject(reason) : Promise.resolve('null')));
    await expect(bridge.callService('Login', [{}])).rejects.toThrow(expected);
  });

  it('settles once, whichever answer comes first', async () => {
    const { scope, bridge } = replyScope((m) => (m.type === 'call' ? Promise.resolve('"reply"') : Promise.resolve('null')));
    const pending = bridge.callService('GetAppState');
    scope[DISPATCH_NAME](JSON.stringify({ type: 'result', id: 1, result: 'dispatched' }));
    await expect(pending).resolves.toBe('dispatched');
  });

  it('a refused cancel or ready message raises nothing', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    const { bridge, posted } = replyScope((m) =>
      m.type === 'call' ? new Promise(() => {}) : Promise.reject(new Error('bridge unavailable')),
    );
    const controller = new AbortController();
    bridge.callService('Connect', ['1', ''], { signal: controller.signal });
    controller.abort();
    await new Promise((resolve) => setTimeout(resolve, 20));
    process.off('unhandledRejection', unhandled);
    expect(posted.map((m) => m.type)).toEqual(['ready', 'call', 'cancel']);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
