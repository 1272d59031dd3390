// The page theme. The settings' theme ("system", "light" or "dark"; empty means "dark") goes into
// the document element's data-movra-theme; data-movra-palette then names the palette actually
// shown, so the style sheet defines each palette once. Anything but "light", or "system" on a
// light system, shows the dark palette, and so does a page that has no settings yet.

const LIGHT_QUERY = '(prefers-color-scheme: light)';

export function paletteFor(theme, systemPrefersLight) {
  return theme === 'light' || (theme === 'system' && systemPrefersLight) ? 'light' : 'dark';
}

// Keeps the two attributes of `root` in step with the theme and, for "system", with the system's
// preference as it changes.
export function createTheme(root, matchMedia = globalThis.matchMedia?.bind(globalThis)) {
  const query = matchMedia?.(LIGHT_QUERY);
  let theme = null;

  function paint() {
    root.setAttribute('data-movra-palette', paletteFor(theme, Boolean(query?.matches)));
  }

  query?.addEventListener?.('change', paint);
  paint();

  return {
    apply(next) {
      theme = next || 'dark';
      root.setAttribute('data-movra-theme', theme);
      paint();
    },
  };
}
