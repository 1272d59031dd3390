import pluginVue from 'eslint-plugin-vue';

// Texts from the host and from peers (names, errors, payloads) reach the page as data; the page
// never turns them into markup. The rules below keep every HTML sink out of the page's code.
const HTML_SINKS = ['innerHTML', 'outerHTML'].map((property) => ({
  property,
  message: 'Set textContent or bind the text; the page never renders text as HTML.',
}));

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  ...pluginVue.configs['flat/essential'],
  {
    files: ['src/**/*.js', 'src/**/*.vue'],
    rules: {
      'vue/no-v-html': 'error',
      'vue/multi-word-component-names': 'off',
      'no-restricted-properties': ['error', ...HTML_SINKS],
      'no-restricted-syntax': [
        'error',
        {
          selector: "CallExpression[callee.property.name=/^(insertAdjacentHTML|createContextualFragment)$/]",
          message: 'The page never renders text as HTML.',
        },
        {
          selector: "CallExpression[callee.object.name='document'][callee.property.name=/^(write|writeln)$/]",
          message: 'The page never renders text as HTML.',
        },
      ],
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
    },
  },
];
