// Shared pieces of the page's text catalogues.

export const LANGUAGES = ['zh-CN', 'en-US', 'ru-RU'];

// Catalogue rows are written as key: [English, Chinese, Russian]; this turns them into one
// key -> text map per language.
export function byLanguage(rows) {
  const maps = { 'en-US': {}, 'zh-CN': {}, 'ru-RU': {} };
  for (const [key, [en, zh, ru]] of Object.entries(rows)) {
    maps['en-US'][key] = en;
    maps['zh-CN'][key] = zh;
    maps['ru-RU'][key] = ru;
  }
  return maps;
}

// Replaces each {name} by values[name] as text. A placeholder without a value stays as it is.
export function fillPlaceholders(text, values) {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    const value = Object.hasOwn(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

// A lookup over one catalogue: the key's text in `language` (English when the language has no
// catalogue), with placeholders filled. An unknown key comes back as itself.
export function lookupIn(catalogue, language, key, values) {
  const texts = catalogue[language] ?? catalogue['en-US'];
  const text = Object.hasOwn(texts, key) ? texts[key] : key;
  return fillPlaceholders(text, values);
}
