// A coalesced, single-flight task: however many requests arrive while a pass runs, exactly one
// more pass follows it. Requests return a promise that ends with the run they joined.
export function createCoalesced(pass) {
  let running = null;
  let dirty = false;
  let stopped = false;

  async function run() {
    try {
      while (dirty && !stopped) {
        dirty = false;
        try {
          await pass();
        } catch (err) {
          // A pass reports its own failures; an unexpected throw must not stop later passes.
          console.error('coalesced pass failed', err);
        }
      }
    } finally {
      running = null;
    }
  }

  function request() {
    if (stopped) return Promise.resolve();
    dirty = true;
    running ??= run();
    return running;
  }

  // No pass starts after this; one already running finishes.
  function stop() {
    stopped = true;
  }

  return { request, stop };
}
