import { describe, expect, it } from 'vitest';
import { groupShareIdInput, isValidRecordName } from '../../src/remoteInput.js';

describe('share ID field', () => {
  it.each([
    // raw text, caret in it, shown text, caret after
    ['12a3456789012', 13, '123 456 789', 11],
    ['', 0, '', 0],
    ['1', 1, '1', 1],
    ['123', 3, '123', 3],
    ['1234', 4, '123 4', 5],
    // A digit typed in the middle: the caret stays behind it, past the blank that moved.
    ['123 9456', 5, '123 945 6', 5],
    ['123 9456', 4, '123 945 6', 3],
    ['1239 456', 4, '123 945 6', 5],
    // Deleting the blank before a group leaves the same digits and the caret behind the third.
    ['123456', 3, '123 456', 3],
    // Caret at the front stays at the front.
    ['x123 456', 0, '123 456', 0],
    // Pasted text with blanks and letters, caret at the end of a long paste.
    ['ab 987-654-321-000', 18, '987 654 321', 11],
  ])('%j with the caret at %i shows %j with the caret at %i', (raw, caret, text, after) => {
    const result = groupShareIdInput(raw, caret);
    expect([result.text, result.caret]).toEqual([text, after]);
    expect(result.digits).toBe(text.replaceAll(' ', ''));
  });
});

describe('record names', () => {
  it.each([
    ['', true],
    ['Bench', true],
    ['x'.repeat(64), true],
    ['x'.repeat(65), false],
    // 64 code points outside the basic plane are 128 UTF-16 units and still valid.
    ['😀'.repeat(64), true],
    ['tab\there', false],
    ['bell\u0007', false],
    ['del\u007f', false],
    ['non-breaking\u00a0space', true],
  ])('%j valid: %s', (name, valid) => expect(isValidRecordName(name)).toBe(valid));
});
