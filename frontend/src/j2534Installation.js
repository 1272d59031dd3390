// The virtual J2534 device's installation as the driver panel sees it: the x64 record, the check
// and the two actions, and the panel's error (the host's text and a fallback catalogue key).

import { ref, shallowRef } from 'vue';
import { errorMessage } from './i18n/errors.js';

export const x64Entry = (list) =>
  (Array.isArray(list) ? list : []).find((entry) => entry?.architecture === 'x64') ?? null;

// Options: bridge, setBusy(flag) (the panel's busy event), isActive() (a share or session runs).
export function createJ2534Installation({ bridge, setBusy = () => {}, isActive = () => false }) {
  const record = shallowRef(null);
  const checking = ref(false);
  const action = ref(null); // "install" or "uninstall" while one runs
  const error = shallowRef(null); // {hostText, fallback}

  const idle = () => !checking.value && action.value === null;

  // Takes the x64 entry of an answer; without one the previous record stays.
  function take(list) {
    const entry = x64Entry(list);
    if (entry) record.value = entry;
    else error.value = { hostText: '', fallback: 'unknownInstallStatus' };
  }

  async function check() {
    if (!idle()) return;
    checking.value = true;
    error.value = null;
    try {
      take(await bridge.callService('GetJ2534Installation'));
    } catch (err) {
      error.value = { hostText: errorMessage(err), fallback: 'readStatusFailed' };
    } finally {
      checking.value = false;
    }
  }

  const canInstall = () => !isActive() && idle();
  const canUninstall = () => canInstall() && Boolean(record.value?.path);

  async function run(kind) {
    if (!(kind === 'install' ? canInstall() : canUninstall())) return;
    action.value = kind;
    setBusy(true);
    error.value = null;
    try {
      take(await bridge.callService(kind === 'install' ? 'InstallJ2534' : 'UninstallJ2534'));
    } catch (err) {
      error.value = { hostText: errorMessage(err), fallback: kind === 'install' ? 'installFailed' : 'uninstallFailed' };
    } finally {
      action.value = null;
      setBusy(false);
    }
  }

  return { record, checking, action, error, check, canInstall, canUninstall, install: () => run('install'), uninstall: () => run('uninstall') };
}
