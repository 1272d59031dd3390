import { createApp } from 'vue';
import App from './App.vue';
import { createBridge } from './bridge.js';
import { createLanguageState } from './language.js';
import './style.css';

const bridge = createBridge(window);
bridge.install();

createApp(App).provide('bridge', bridge).provide('language', createLanguageState(window)).mount('#app');
