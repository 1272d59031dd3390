import { describe, expect, it } from 'vitest';
import { SHELL } from '../../src/bridge.js';
import { isWebAddress, openExternal } from '../../src/externalLink.js';
import { fakeBridge } from './fakeBridge.js';

describe('external links', () => {
  it.each([
    ['https://movra.example/', true],
    ['http://192.0.2.7:8080/source.tar.gz', true],
    ['HTTPS://MOVRA.EXAMPLE/', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['ftp://movra.example/', false],
    ['movra://open', false],
    ['//movra.example/', false],
    ['https://', false],
    ['', false],
    [undefined, false],
  ])('%j opens: %s', async (address, opens) => {
    const bridge = fakeBridge({ [SHELL.openURL]: null });
    expect(isWebAddress(address)).toBe(opens);
    expect(await openExternal(bridge, address)).toBe(opens);
    expect(bridge.argsOf(SHELL.openURL)).toEqual(opens ? [[address]] : []);
  });
});
