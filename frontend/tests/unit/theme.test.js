import { expect, it } from 'vitest';
import { createTheme } from '../../src/theme.js';

// A document element and a system preference that the test can flip.
function setup(prefersLight) {
  const attributes = {};
  const root = { setAttribute: (name, value) => (attributes[name] = value) };
  const listeners = [];
  const query = {
    matches: prefersLight,
    addEventListener: (name, fn) => name === 'change' && listeners.push(fn),
  };
  const flip = (light) => {
    query.matches = light;
    listeners.forEach((fn) => fn());
  };
  return { attributes, flip, theme: createTheme(root, () => query) };
}

it('is dark before any settings arrive, with no theme attribute', () => {
  const { attributes } = setup(true);
  expect(attributes).toEqual({ 'data-movra-palette': 'dark' });
});

it.each([
  ['', false, 'dark', 'dark'],
  [undefined, true, 'dark', 'dark'],
  ['dark', true, 'dark', 'dark'],
  ['light', false, 'light', 'light'],
  ['system', true, 'system', 'light'],
  ['system', false, 'system', 'dark'],
  ['sepia', true, 'sepia', 'dark'],
])('theme %j on a system that prefers light: %s gives %s / %s', (value, light, attribute, palette) => {
  const { attributes, theme } = setup(light);
  theme.apply(value);
  expect(attributes).toEqual({ 'data-movra-theme': attribute, 'data-movra-palette': palette });
});

it('follows the system while the theme is "system", and only then', () => {
  const { attributes, flip, theme } = setup(false);
  theme.apply('system');
  flip(true);
  expect(attributes['data-movra-palette']).toBe('light');
  theme.apply('dark');
  flip(true);
  expect(attributes['data-movra-palette']).toBe('dark');
});

it('works where the system preference cannot be read', () => {
  const attributes = {};
  const theme = createTheme({ setAttribute: (n, v) => (attributes[n] = v) }, undefined);
  theme.apply('system');
  expect(attributes['data-movra-palette']).toBe('dark');
});
