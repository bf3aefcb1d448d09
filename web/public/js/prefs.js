// Editor preferences, stored whole on the coordinator. Every setter applies its option and
// schedules `savePrefs`, which sends the complete set 800 ms after the last change (the
// server replaces the section whole, so the stored default provider and model go along).
import * as api from './api.js';
import { debounce } from './dom.js';
import { toastError } from './dialogs.js';
import { state, emit } from './state.js';
import { setSystemTheme } from './host.js';

export const prefs = {};
let loaded = false;
const changedBeforeLoad = new Set();

export const DEFAULT_FONT_SIZE = 13;
const darkQuery = window.matchMedia?.('(prefers-color-scheme: dark)');

export const effectiveTheme = () => {
  if (prefs.theme === 'light') return 'light';
  if (prefs.theme === 'system') return darkQuery && !darkQuery.matches ? 'light' : 'dark';
  return 'dark';
};

// Options the editor takes from the preferences.
export function editorOptions() {
  const wrap = prefs.word_wrap || 'off';
  return {
    wordWrap: wrap,
    wordWrapColumn: 80,
    minimap: { enabled: Boolean(prefs.minimap) },
    fontSize: prefs.font_size || DEFAULT_FONT_SIZE,
    fontLigatures: Boolean(prefs.ligatures),
    renderWhitespace: prefs.render_whitespace ? 'all' : 'none',
    stickyScroll: { enabled: Boolean(prefs.sticky_scroll) },
    multiCursorModifier: prefs.multi_cursor_modifier === 'ctrlCmd' ? 'ctrlCmd' : 'alt',
    renderControlCharacters: !prefs.render_control_chars_disabled,
  };
}

function applyTheme() {
  const theme = effectiveTheme();
  document.documentElement.dataset.theme = theme;
  state.monaco?.editor.setTheme(theme === 'light' ? 'kw-light' : 'kw-dark');
  setSystemTheme(theme === 'dark');
  emit('theme', theme);
}

export function applyPrefs() {
  applyTheme();
  const app = document.getElementById('app');
  app.classList.toggle('sidebar-hidden', Boolean(prefs.sidebar_hidden));
  app.classList.toggle('statusbar-hidden', Boolean(prefs.status_bar_hidden));
  app.classList.toggle('centered', Boolean(prefs.centered_layout));
  const zoom = prefs.ui_zoom_percent || 100;
  app.style.setProperty('--ui-scale', String(Math.min(150, Math.max(80, zoom)) / 100));
  state.editor?.updateOptions(editorOptions());
  emit('prefs', prefs);
}

darkQuery?.addEventListener?.('change', () => {
  if (prefs.theme === 'system') applyTheme();
});

const save = debounce(async () => {
  try {
    if (!loaded) {
      // Never overwrite a section we have not seen: take the stored one and lay our
      // changes over it.
      const stored = (await api.prefs.get()) ?? {};
      for (const key of Object.keys(stored)) if (!changedBeforeLoad.has(key)) prefs[key] = stored[key];
      loaded = true;
    }
    await api.prefs.put({ ...prefs });
  } catch (err) {
    toastError('Could not save preferences: ', err);
  }
}, 800);

export const savePrefs = () => save();

// A change made just before the page goes away (a reload within the 800 ms) still reaches
// the server: the request outlives the page.
window.addEventListener('pagehide', () => {
  if (!save.pending() || !loaded) return;
  save.cancel();
  fetch('/api/ui/prefs', { method: 'PUT', keepalive: true, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(prefs) }).catch(() => {});
});

export function setPref(key, value) {
  if (value === undefined || value === null || value === '' || value === false || value === 0) delete prefs[key];
  else prefs[key] = value;
  if (!loaded) changedBeforeLoad.add(key);
  applyPrefs();
  savePrefs();
}

export const togglePref = (key) => setPref(key, !prefs[key]);

// Loads the stored preferences once at start-up and applies them without saving.
export async function restoreUIPrefs() {
  try {
    const stored = (await api.prefs.get()) ?? {};
    for (const key of Object.keys(stored)) if (!changedBeforeLoad.has(key)) prefs[key] = stored[key];
    loaded = true;
  } catch (err) {
    console.warn('preferences unavailable:', err.message);
  }
  applyPrefs();
}

// Test and settings hooks.
export const flushPrefs = () => save.flush();
