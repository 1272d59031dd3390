import { DISPATCH_NAME, HANDLER_NAME, SERVICE_NAME } from '../../src/bridge.js';

// The browser tests' stand-in for the desktop host. It is injected into the page before any page
// script runs and speaks the bridge's message format (src/bridge.js): it answers calls from a
// table, records every message, and raises events on request. The function is serialised into the
// page, so it may use only its argument and browser globals. `results` (service method short name
// -> JSON result) and `failures` (short name -> error text) answer further methods; a test may
// change both, and `methods`, from the page. `delays` (short name -> milliseconds) holds an answer
// back, for a test that looks at the page while a call runs.
export function installStandInHost({ handlerName, dispatchName, service, state, settings, results = {}, failures = {}, delays = {} }) {
  const host = {
    state,
    settings,
    results,
    failures,
    delays,
    messages: [],
    methods: {
      // failures.GetAppState makes the state read fail until a test removes it.
      'movra/internal.WorkspaceService.GetAppState': () =>
        Object.hasOwn(host.failures, 'GetAppState') ? Promise.reject(host.failures.GetAppState) : host.state,
      'movra/internal.WorkspaceService.GetSettings': () => host.settings,
      'movra/internal.WorkspaceService.PrepareJ2534Installation': () => [],
      'shell:minimise': () => null,
      'shell:close': () => null,
      'shell:beginDrag': () => null,
      'shell:openURL': () => null,
    },
    send(message) {
      window[dispatchName](JSON.stringify(message));
    },
    emit(name, data = '') {
      host.send({ type: 'event', name, data });
    },
    calls() {
      return host.messages.filter((m) => m.type === 'call').map((m) => m.method);
    },
    // The argument lists of every call of a service method, by its short name.
    argsOf(short) {
      return host.messages.filter((m) => m.type === 'call' && m.method === `${service}.${short}`).map((m) => m.args);
    },
  };
  window.__standInHost = host;
  window.webkit = {
    messageHandlers: {
      [handlerName]: {
        postMessage(text) {
          const message = JSON.parse(text);
          host.messages.push(message);
          if (message.type !== 'call') return;
          // Answer later, as a real host does.
          setTimeout(() => {
            const method = host.methods[message.method];
            const short = message.method.startsWith(`${service}.`) ? message.method.slice(service.length + 1) : null;
            // A method may answer with a promise: the answer waits for it (forever, if it never
            // settles), and a rejection with an error text is a failed call.
            if (method) {
              Promise.resolve(method(...message.args)).then(
                (result) => host.send({ type: 'result', id: message.id, result }),
                (error) => host.send({ type: 'error', id: message.id, error: String(error) }),
              );
            }
            else if (short !== null && Object.hasOwn(host.failures, short)) {
              host.send({ type: 'error', id: message.id, error: host.failures[short] });
            } else if (short !== null && Object.hasOwn(host.results, short)) {
              host.send({ type: 'result', id: message.id, result: host.results[short] });
            } else host.send({ type: 'error', id: message.id, error: 'ControlRequestFailed (Unimplemented)' });
          }, host.delays[message.method.slice(service.length + 1)] ?? 0);
        },
      },
    },
  };
}

// A new page of `context` with the stand-in host installed from `options` (state, settings,
// results, failures). `problems` collects the page's errors and console errors.
export async function newStandInPage(context, options) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));
  page.on('console', (msg) => msg.type() === 'error' && problems.push(msg.text()));
  await page.addInitScript(installStandInHost, {
    handlerName: HANDLER_NAME,
    dispatchName: DISPATCH_NAME,
    service: SERVICE_NAME,
    ...options,
  });
  return { page, problems };
}
