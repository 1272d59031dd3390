// A fake page bridge for the store and workspace tests. Each service method answers from
// `handlers` (a value, or a function of the arguments that returns a value, a promise or throws);
// `hold(method)` makes the next call of a method wait until the test settles it by hand.
export function fakeBridge(handlers = {}) {
  const calls = [];
  const held = new Map(); // method -> count of calls still to hold
  const waiting = []; // {method, args, resolve, reject}
  const listeners = new Map();

  function answer(method, args) {
    if (!Object.hasOwn(handlers, method)) return Promise.reject(new Error('ControlRequestFailed (Unimplemented)'));
    const handler = handlers[method];
    try {
      return Promise.resolve(typeof handler === 'function' ? handler(...args) : handler);
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function callService(method, args = []) {
    calls.push({ method, args });
    if (held.get(method) > 0) {
      held.set(method, held.get(method) - 1);
      return new Promise((resolve, reject) => waiting.push({ method, args, resolve, reject }));
    }
    return answer(method, args);
  }

  return {
    handlers,
    calls,
    callService,
    call: (method, args = []) => callService(method, args),
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name)?.delete(fn);
    },
    emit(name, data = '') {
      for (const fn of [...(listeners.get(name) ?? [])]) fn(data);
    },
    listenerCount: () => [...listeners.values()].reduce((n, set) => n + set.size, 0),
    hold(method, count = 1) {
      held.set(method, (held.get(method) ?? 0) + count);
    },
    // Settles the oldest held call of `method` with `error`, else with `value` when given, else
    // with its handler's answer.
    async release(method, error, value) {
      const index = waiting.findIndex((w) => w.method === method);
      if (index < 0) throw new Error(`no held call of ${method}`);
      const [call] = waiting.splice(index, 1);
      if (error) call.reject(error);
      else if (value !== undefined) call.resolve(value);
      else answer(method, call.args).then(call.resolve, call.reject);
      await settle();
    },
    count: (method) => calls.filter((c) => c.method === method).length,
    argsOf: (method) => calls.filter((c) => c.method === method).map((c) => c.args),
  };
}

// Lets queued promise reactions run (microtasks only, so it works under fake timers too).
export async function settle() {
  for (let i = 0; i < 50; i += 1) await Promise.resolve();
}
