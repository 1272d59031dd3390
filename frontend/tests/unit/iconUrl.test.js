import { describe, expect, it } from 'vitest';
import { acceptedIconUrl } from '../../src/iconUrl.js';

describe('icon addresses', () => {
  it.each([
    ['/movra-icons/normal.png', '/movra-icons/normal.png'],
    ['/movra-icons/sharing_outgoing.png', '/movra-icons/sharing_outgoing.png'],
    ['', null],
    [undefined, null],
    [42, null],
    ['https://evil.example/x.png', null],
    ['//evil.example/movra-icons/normal.png', null],
    ['javascript:alert(1)', null],
    ['/movra-icons/../index.html', null],
    ['/movra-icons/a/b.png', null],
    ['/movra-icons/normal.png?x=1', null],
    ['/assets/brand.png', null],
  ])('%s gives %s', (url, expected) => {
    expect(acceptedIconUrl(url)).toBe(expected);
  });
});
