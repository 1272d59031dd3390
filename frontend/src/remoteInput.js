// Helpers of the remote tab's inputs: the share ID field with its digit groups, and the name of a
// saved connection record.

const MAX_DIGITS = 9;
const MAX_NAME = 64;

// The field's new text after an input event: its first nine digits in groups of three, and the
// caret behind the same digit it followed in the raw text (never beyond the end).
export function groupShareIdInput(raw, caret = raw.length) {
  const text = String(raw ?? '');
  const digits = text.replace(/\D/g, '').slice(0, MAX_DIGITS);
  const grouped = digits.replace(/(\d{3})(?=\d)/g, '$1 ');
  const before = Math.min(text.slice(0, Math.max(0, caret)).replace(/\D/g, '').length, digits.length);
  const position = before === 0 ? 0 : before + Math.floor((before - 1) / 3);
  return { text: grouped, digits, caret: Math.min(position, grouped.length) };
}

// A record name (already trimmed) is valid with at most 64 code points and no control character
// (general category Cc). An empty name is valid: the list then shows the share ID.
export function isValidRecordName(name) {
  return [...name].length <= MAX_NAME && !/\p{Cc}/u.test(name);
}
