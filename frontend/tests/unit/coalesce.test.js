import { expect, it, vi } from 'vitest';
import { createCoalesced } from '../../src/coalesce.js';

// A pass whose calls the test finishes by hand.
function manualPass() {
  const releases = [];
  const pass = vi.fn(() => new Promise((resolve) => releases.push(resolve)));
  const finish = async () => {
    releases.shift()();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { pass, finish };
}

it('runs exactly one more pass for ten requests that arrive during a pass', async () => {
  const { pass, finish } = manualPass();
  const reload = createCoalesced(pass);
  const first = reload.request();
  const during = Array.from({ length: 10 }, () => reload.request());
  expect(pass).toHaveBeenCalledTimes(1);
  await finish();
  expect(pass).toHaveBeenCalledTimes(2);
  await finish();
  await Promise.all([first, ...during]);
  expect(pass).toHaveBeenCalledTimes(2);
});

it('starts a fresh run for a request after the run ended', async () => {
  const { pass, finish } = manualPass();
  const reload = createCoalesced(pass);
  const one = reload.request();
  await finish();
  await one;
  reload.request();
  expect(pass).toHaveBeenCalledTimes(2);
});

it('runs no pass after stop, but lets the running one finish', async () => {
  const { pass, finish } = manualPass();
  const reload = createCoalesced(pass);
  const running = reload.request();
  reload.request();
  reload.stop();
  await finish();
  await running;
  await reload.request();
  expect(pass).toHaveBeenCalledTimes(1);
});

it('goes on after a pass that throws', async () => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  let calls = 0;
  const reload = createCoalesced(async () => {
    calls += 1;
    if (calls === 1) {
      reload.request();
      throw new Error('broken');
    }
  });
  await reload.request();
  expect(calls).toBe(2);
  error.mockRestore();
});

it.each([
  ['throws synchronously', () => {
    throw new Error('broken');
  }],
  ['rejects', async () => {
    throw new Error('broken');
  }],
])('keeps running passes for later requests after a pass that %s', async (_, broken) => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  const pass = vi.fn(broken);
  const task = createCoalesced(pass);
  await task.request();
  await task.request();
  await task.request();
  expect(pass).toHaveBeenCalledTimes(3);
  expect(task.busy()).toBe(false);
  error.mockRestore();
});
