// Loads the Monaco editor through its own module loader and creates the one editor of the
// page. Themes follow the page's tokens so the editor blends into the chrome.
import { vendorURL } from './vendor.js';

const VS = vendorURL('monaco/min/vs');

let loading = null;

// The editor cancels its own pending work (a debounced inline-completion fetch when typing
// goes on) by rejecting a promise nobody awaits any more; that is no failure of the page.
window.addEventListener('unhandledrejection', (e) => {
  if (e.reason?.name === 'Canceled' && e.reason?.message === 'Canceled') e.preventDefault();
});

function waitForLoader() {
  return new Promise((resolve, reject) => {
    if (typeof window.require?.config === 'function') return resolve();
    const script = document.querySelector(`script[src="${VS}/loader.js"]`);
    if (!script) return reject(new Error('editor loader missing'));
    script.addEventListener('load', () => resolve(), { once: true });
    script.addEventListener('error', () => reject(new Error('editor loader failed to load')), { once: true });
  });
}

export function loadMonaco() {
  // The page starts the load early (boot.js); this is the fallback when it did not.
  if (window.kwMonacoReady) return window.kwMonacoReady;
  loading ??= waitForLoader().then(
    () =>
      new Promise((resolve, reject) => {
        window.require.config({ paths: { vs: VS } });
        window.require(['vs/editor/editor.main'], () => resolve(window.monaco), reject);
      }),
  );
  return loading;
}

export function defineThemes(monaco) {
  monaco.editor.defineTheme('kw-dark', {
    base: 'vs-dark',
    inherit: true,
    rules: [],
    colors: {
      'editor.background': '#1b1c22',
      'editorGutter.background': '#1b1c22',
      'editor.lineHighlightBackground': '#23242c',
      'editorCursor.foreground': '#9591ff',
      'editor.selectionBackground': '#7d78ff40',
      'editorWidget.background': '#212229',
      'editorWidget.border': '#2d2f38',
      'minimap.background': '#1b1c22',
    },
  });
  monaco.editor.defineTheme('kw-light', {
    base: 'vs',
    inherit: true,
    rules: [],
    colors: {
      'editor.background': '#ffffff',
      'editorCursor.foreground': '#5f59f0',
      'editor.selectionBackground': '#7d78ff33',
      'editorWidget.background': '#f5f6f9',
      'editorWidget.border': '#d8dbe4',
    },
  });
}

export function createEditor(monaco, container) {
  defineThemes(monaco);
  const model = monaco.editor.createModel('// Open a file from the tree', 'plaintext');
  return monaco.editor.create(container, {
    model,
    theme: document.documentElement.dataset.theme === 'light' ? 'kw-light' : 'kw-dark',
    tabSize: 2,
    automaticLayout: true,
    fontSize: 13,
    fontFamily: 'ui-monospace, "SF Mono", Menlo, Consolas, "DejaVu Sans Mono", monospace',
    scrollBeyondLastLine: false,
    smoothScrolling: true,
    fixedOverflowWidgets: true,
    'semanticHighlighting.enabled': false,
  });
}

// The editor's own positions are 1-based; the language server's are 0-based.
export const toWire = (pos) => ({ line: pos.lineNumber - 1, character: pos.column - 1 });
export const fromWire = (line, character) => ({ lineNumber: line + 1, column: character + 1 });
