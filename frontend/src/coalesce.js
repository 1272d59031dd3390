// A coalesced, single-flight task: however many requests arrive while a pass runs, exactly one
// more pass follows it. Requests return a promise that ends with the run they joined.
export function createCoalesced(pass) {
  // The flag, not the promise, says whether a run is in flight: a pass that throws synchronously
  // ends its run before run() has even returned the promise, and a marker cleared that early
  // would be overwritten by the settled promise, which every later request would then join
  // without any pass running again.
  let inFlight = false;
  let running = Promise.resolve();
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
      inFlight = false;
    }
  }

  function request() {
    if (stopped) return Promise.resolve();
    dirty = true;
    if (!inFlight) {
      inFlight = true;
      running = run();
    }
    return running;
  }

  // No pass starts after this; one already running finishes.
  function stop() {
    stopped = true;
  }

  // True while a run is in flight.
  const busy = () => inFlight;

  return { request, stop, busy };
}
