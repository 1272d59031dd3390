// The page's only way to the program: method calls on the bound workspace service and the
// service's named events.
//
// Message format. Every message, in either direction, is one JSON text: a JSON object serialised
// to a string. The desktop window's host (WebKitGTK), the browser-test stand-in and the full-stack
// test host all speak exactly this.
//
// Page to host, through window.webkit.messageHandlers.movra.postMessage(text). The desktop
// window's handler answers through postMessage's own promise: a call's promise resolves with the
// JSON text of its result and rejects with the host's error text. A host whose postMessage
// returns nothing answers through the dispatcher below instead.
//   {"type":"ready"}
//       Sent once, when the dispatcher below is installed. A host may hold events until then.
//   {"type":"call","id":7,"method":"movra/internal.WorkspaceService.Connect","args":["123456789",""]}
//       id: a positive integer, never reused while the page lives.
//       method: the service's full name, a dot, the method's name.
//       args: the arguments in order, each a JSON value (records are objects with camelCase keys).
//   {"type":"cancel","id":7}
//       Cancels call 7: the context the host method received ends. The host still answers call 7,
//       with whatever the method returned; a cancel for a call that has ended is ignored.
//   The desktop window's own operations are calls too, answered like any other, with the method
//   names of SHELL below: "shell:minimise" [], "shell:close" [] (hides the window),
//   "shell:beginDrag" [] (moves the window with the pointer, from a press on the title bar),
//   "shell:openURL" [url] (in the system browser), "shell:setClipboard" [text].
//
// Host to page, by calling the global function window.__movraDispatch(text) with the JSON text
// as its one argument. The host passes the text as a value (WebKitGTK:
// webkit_web_view_call_async_javascript_function with the text in the arguments dictionary); it
// never splices it into script source.
//   {"type":"result","id":7,"result":{...}}
//       The call succeeded. "result" is any JSON value; a missing one means null.
//   {"type":"error","id":7,"error":"ControlDisconnected"}
//       The call failed; "error" is the host's error text (a code word, a code word with detail,
//       or a Chinese sentence).
//   {"type":"event","name":"share:npcap-progress","data":"downloading"}
//       A named event with its one text payload ("" when it has none). The payload is data: the
//       page hands it to listeners as a string and never evaluates it.
//
// Every call gets exactly one answer. Answers may come in any order; messages the page does not
// understand (bad JSON, unknown type, unknown id) are dropped.

export const HANDLER_NAME = 'movra';
export const DISPATCH_NAME = '__movraDispatch';
export const SERVICE_NAME = 'movra/internal.WorkspaceService';
export const SHELL = {
  minimise: 'shell:minimise',
  close: 'shell:close',
  beginDrag: 'shell:beginDrag',
  openURL: 'shell:openURL',
  setClipboard: 'shell:setClipboard',
};

// The page-side texts for calls that never reach a host.
export const NO_HOST_ERROR = 'bridge unavailable';
export const CANCELED_ERROR = 'context canceled';

// A reply's result: JSON text of any value; anything else counts as no result.
function parseResult(text) {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text) ?? null;
  } catch {
    return null;
  }
}

// The host's error text from a rejected reply (an Error or the text itself).
function replyError(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Creates a bridge over `scope` (the window in the page; a stand-in object in tests).
export function createBridge(scope = globalThis) {
  let nextId = 1;
  const pending = new Map(); // id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of handlers

  function handler() {
    return scope.webkit?.messageHandlers?.[HANDLER_NAME];
  }

  // Posts one message; returns the host's reply promise, when it gives one.
  function post(message) {
    const target = handler();
    if (!target || typeof target.postMessage !== 'function') throw new Error(NO_HOST_ERROR);
    const reply = target.postMessage(JSON.stringify(message));
    return reply && typeof reply.then === 'function' ? reply : null;
  }

  // Posts a message whose reply carries nothing.
  function notify(message) {
    post(message)?.catch(() => {});
  }

  // Calls `method` (the full name) with `args`. Resolves with the parsed result, rejects with an
  // Error whose message is the host's error text. `signal` (an AbortSignal) cancels the call on
  // the host; the promise still settles with the host's answer, so awaiting it also waits until
  // the cancellation has taken effect.
  function call(method, args = [], { signal } = {}) {
    if (signal?.aborted) return Promise.reject(new Error(CANCELED_ERROR));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        try {
          notify({ type: 'cancel', id });
        } catch {
          // No host to tell; the call has no answer coming either.
        }
      };
      const settle = (fn) => (value) => {
        pending.delete(id);
        signal?.removeEventListener('abort', onAbort);
        fn(value);
      };
      pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      let reply;
      try {
        reply = post({ type: 'call', id, method, args });
      } catch (err) {
        pending.get(id).reject(err instanceof Error ? err : new Error(String(err)));
        return;
      }
      reply?.then(
        (text) => pending.get(id)?.resolve(parseResult(text)),
        (err) => pending.get(id)?.reject(new Error(replyError(err))),
      );
      signal?.addEventListener('abort', onAbort, { once: true });
    });
  }

  // A method of the workspace service by its short name ("GetAppState").
  function callService(method, args = [], options = {}) {
    return call(`${SERVICE_NAME}.${method}`, args, options);
  }

  // Adds a handler for the named event; returns a function that removes it again.
  function on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name)?.delete(fn);
  }

  function dispatch(text) {
    if (typeof text !== 'string') return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'result': {
        pending.get(message.id)?.resolve(message.result === undefined ? null : message.result);
        break;
      }
      case 'error': {
        const error = typeof message.error === 'string' ? message.error : '';
        pending.get(message.id)?.reject(new Error(error));
        break;
      }
      case 'event': {
        if (typeof message.name !== 'string') return;
        const data = message.data == null ? '' : String(message.data);
        for (const fn of [...(listeners.get(message.name) ?? [])]) {
          try {
            fn(data);
          } catch (err) {
            // One broken handler must not keep the event from the others.
            console.error(`handler of ${message.name} failed`, err);
          }
        }
        break;
      }
      default:
        break;
    }
  }

  // Makes the dispatcher reachable for the host and tells the host the page is listening.
  function install() {
    scope[DISPATCH_NAME] = dispatch;
    try {
      notify({ type: 'ready' });
    } catch {
      // No host (a plain browser): calls will fail with NO_HOST_ERROR.
    }
  }

  return { call, callService, on, dispatch, install };
}
