import { describe, expect, it } from 'vitest';
import { panelErrorText } from '../../src/i18n/errors.js';
import { createJ2534Installation } from '../../src/j2534Installation.js';
import { fakeBridge, settle } from './fakeBridge.js';

const installed = { architecture: 'x64', installed: true, path: 'C:\\Program Files\\Movra\\Movra.dll' };
const absent = { architecture: 'x64', installed: false, path: '' };
const x86Only = [{ architecture: 'x86', installed: true, path: 'C:\\x86\\Movra.dll' }];
const SHARING = '本机已有正在共享的 J2534 设备';

function setup(handlers = {}, { active = false } = {}) {
  const bridge = fakeBridge({ GetJ2534Installation: [installed], InstallJ2534: [installed], UninstallJ2534: [absent], ...handlers });
  const busy = [];
  const state = { active };
  const panel = createJ2534Installation({ bridge, setBusy: (flag) => busy.push(flag), isActive: () => state.active });
  return { bridge, panel, busy, state };
}

const fail = (message) => () => {
  throw new Error(message);
};

describe('the installation check', () => {
  it.each([
    ['the x64 entry among others', [...x86Only, installed], installed, null],
    ['no x64 entry', x86Only, null, { hostText: '', fallback: 'unknownInstallStatus' }],
    ['an empty list', [], null, { hostText: '', fallback: 'unknownInstallStatus' }],
    ['null', null, null, { hostText: '', fallback: 'unknownInstallStatus' }],
    ['a failure', fail('ControlDisconnected'), null, { hostText: 'ControlDisconnected', fallback: 'readStatusFailed' }],
    ['a failure without text', fail(''), null, { hostText: '', fallback: 'readStatusFailed' }],
  ])('%s', async (_name, answer, record, error) => {
    const { panel } = setup({ GetJ2534Installation: answer });
    await panel.check();
    expect([panel.record.value, panel.error.value, panel.checking.value]).toEqual([record, error, false]);
  });

  it('refuses a second check while one runs, and clears the last error when it starts', async () => {
    const { bridge, panel } = setup({ GetJ2534Installation: x86Only });
    await panel.check();
    expect(panel.error.value).not.toBeNull();
    bridge.hold('GetJ2534Installation');
    const running = panel.check();
    await settle();
    expect([panel.checking.value, panel.error.value]).toEqual([true, null]);
    await panel.check();
    expect(panel.canInstall()).toBe(false);
    await bridge.release('GetJ2534Installation', null, [installed]);
    await running;
    expect(bridge.count('GetJ2534Installation')).toBe(2);
  });

  it('keeps the previous record when a later check fails', async () => {
    const { bridge, panel } = setup();
    await panel.check();
    bridge.handlers.GetJ2534Installation = fail('拒绝访问');
    await panel.check();
    expect(panel.record.value).toEqual(installed);
    expect(panel.error.value.fallback).toBe('readStatusFailed');
  });
});

describe('the driver actions', () => {
  it.each([
    ['install', 'InstallJ2534', [installed], installed, null],
    ['uninstall', 'UninstallJ2534', [absent], absent, null],
    ['install', 'InstallJ2534', fail(SHARING), installed, { hostText: SHARING, fallback: 'installFailed' }],
    ['uninstall', 'UninstallJ2534', fail(''), installed, { hostText: '', fallback: 'uninstallFailed' }],
  ])('%s answered by %s', async (action, method, answer, record, error) => {
    const { bridge, panel, busy } = setup({ [method]: answer });
    await panel.check();
    await panel[action]();
    expect(bridge.count(method)).toBe(1);
    expect([panel.record.value, panel.error.value, panel.action.value]).toEqual([record, error, null]);
    expect(busy).toEqual([true, false]);
  });

  it('reports busy for the whole action and refuses a check or a second action meanwhile', async () => {
    const { bridge, panel, busy } = setup();
    await panel.check();
    bridge.hold('InstallJ2534');
    const running = panel.install();
    await settle();
    expect([busy, panel.action.value, panel.canInstall(), panel.canUninstall()]).toEqual([[true], 'install', false, false]);
    await panel.check();
    await panel.uninstall();
    expect([bridge.count('GetJ2534Installation'), bridge.count('UninstallJ2534')]).toEqual([1, 0]);
    await bridge.release('InstallJ2534');
    await running;
    expect(busy).toEqual([true, false]);
  });

  it.each([
    ['idle with a path', false, [installed], true, true],
    ['idle without a path', false, [absent], true, false],
    ['idle without a record', false, x86Only, true, false],
    ['while a share or session is active', true, [installed], false, false],
  ])('%s: install %s, uninstall %s', async (_name, active, answer, install, uninstall) => {
    const { bridge, panel } = setup({ GetJ2534Installation: answer }, { active });
    await panel.check();
    expect([panel.canInstall(), panel.canUninstall()]).toEqual([install, uninstall]);
    // Uninstall first: an install would give the record a path.
    await panel.uninstall();
    await panel.install();
    expect([bridge.count('InstallJ2534'), bridge.count('UninstallJ2534')]).toEqual([Number(install), Number(uninstall)]);
  });
});

describe('the panel error line', () => {
  it.each([
    [{ hostText: '', fallback: 'unknownInstallStatus' }, 'Could not determine the x64 virtual device installation status.'],
    [{ hostText: '', fallback: 'installFailed' }, 'Could not install the virtual J2534 device.'],
    [{ hostText: '', fallback: 'uninstallFailed' }, 'Could not uninstall the virtual device.'],
    [{ hostText: '', fallback: 'readStatusFailed' }, 'Could not read the virtual device installation status.'],
  ])('%j reads %s', (error, shown) => expect(panelErrorText(error.hostText, error.fallback, 'en-US')).toBe(shown));

  it('shows the host text, translated, before the fallback', () => {
    const shown = panelErrorText(SHARING, 'installFailed', 'en-US');
    expect(shown).not.toBe(panelErrorText('', 'installFailed', 'en-US'));
    expect(shown).not.toBe(SHARING);
  });
});
