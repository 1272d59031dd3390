// The page runs in a web view, where the Web Crypto API is the global `crypto`. Node 18 (Debian
// 12's) keeps it in node:crypto only; give the unit tests the same global the page has.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true });
}
