// The page language: the user's preference ("auto" or one of the three languages), the system
// language (the start address's systemLanguage, else the web view's preferred language) and the
// effective language that every text follows.

import { computed, ref } from 'vue';
import { LANGUAGES } from './i18n/format.js';

export const LANGUAGE_KEY = 'movra.language';
export const PREFERENCES = ['auto', ...LANGUAGES];

// zh_TW gives "zh-CN", RU gives "ru-RU", pt-BR gives "en-US".
export function resolveSystemLanguage(tag) {
  const wanted = String(tag ?? '')
    .trim()
    .replaceAll('_', '-')
    .toLowerCase();
  const exact = LANGUAGES.find((language) => language.toLowerCase() === wanted);
  if (exact) return exact;
  const primary = wanted.split('-')[0];
  return LANGUAGES.find((language) => language.split('-')[0].toLowerCase() === primary) ?? 'en-US';
}

export function normalizePreference(value) {
  return PREFERENCES.includes(value) ? value : 'auto';
}

export function effectiveLanguage(preference, system) {
  return preference === 'auto' ? resolveSystemLanguage(system) : preference;
}

function readStored(storage) {
  try {
    return normalizePreference(storage?.getItem(LANGUAGE_KEY));
  } catch {
    return 'auto';
  }
}

// The page's language state over the browser objects of `scope` (the window).
export function createLanguageState(scope = globalThis) {
  const fromAddress = new URLSearchParams(scope.location?.search ?? '').get('systemLanguage');
  const preference = ref(readStored(scope.localStorage));
  const system = ref(fromAddress ?? scope.navigator?.language ?? '');
  const effective = computed(() => effectiveLanguage(preference.value, system.value));

  // Without a language in the address the page follows the web view's language as it changes.
  if (fromAddress === null && typeof scope.addEventListener === 'function') {
    scope.addEventListener('languagechange', () => {
      system.value = scope.navigator?.language ?? '';
    });
  }

  function setPreference(value) {
    preference.value = normalizePreference(value);
    try {
      scope.localStorage?.setItem(LANGUAGE_KEY, preference.value);
    } catch {
      // A page without storage keeps the preference for this session only.
    }
  }

  return { preference, system, effective, setPreference };
}
