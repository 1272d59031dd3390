// Opening an address outside the page: only web addresses (http and https) go to the system
// browser through the shell; anything else (file:, javascript:, custom schemes) is refused.

import { SHELL } from './bridge.js';

export function isWebAddress(address) {
  if (typeof address !== 'string') return false;
  try {
    const url = new URL(address);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

// Asks the shell to open `address`; resolves false without a call when it is not a web address.
export async function openExternal(bridge, address) {
  if (!isWebAddress(address)) return false;
  await bridge.call(SHELL.openURL, [address]);
  return true;
}
