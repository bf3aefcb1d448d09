// Editor: the editor, completion and terminal preferences (each control writes its
// preference at once) and the state of the Go language server.
import * as api from '../api.js';
import { h } from '../dom.js';
import { DEFAULT_FONT_SIZE, prefs, setPref } from '../prefs.js';
import { state, folderOpen } from '../state.js';
import { checkbox, fillFrom, hint, row, section, select } from './common.js';
import { splitList } from './logic.js';
import { registerSettingsPanel } from './registry.js';

const range = (from, to, step = 1) => Array.from({ length: Math.floor((to - from) / step) + 1 }, (_, i) => from + i * step);

// Why the language server is not running, when it has said nothing itself.
function lspOffReason() {
  if (!folderOpen()) return 'LSP: off — no folder is open.';
  if (!state.workspace.trusted) return 'LSP: off — this folder is not trusted.';
  if (!state.files.includes('go.mod')) return 'LSP: off — this folder has no go.mod.';
  return 'LSP: gopls has not started (is it installed?).';
}

const lspLine = (res) => {
  if (res?.running) return h('div', { class: 'lsp-line status-ok' }, 'LSP: gopls is running for this workspace.');
  if (res?.error) return h('div', { class: 'lsp-line status-bad' }, `LSP: ${res.error}`);
  return h('div', { class: 'lsp-line muted' }, lspOffReason());
};

// A text field holding a comma-separated list preference.
function listField(key, placeholder, label) {
  const input = h('input', { class: 'input', type: 'text', spellcheck: 'false', placeholder, 'aria-label': label });
  input.value = (prefs[key] ?? []).join(', ');
  input.addEventListener('change', () => {
    const list = splitList(input.value);
    setPref(key, list.length ? list : undefined);
  });
  return input;
}

const check = (label, key) => checkbox(label, prefs[key], (v) => setPref(key, v));

registerSettingsPanel('Editor', (el) => {
  const lsp = h('div');
  const scrollback = h('input', { class: 'input', type: 'number', min: 0, step: 100, placeholder: 'default', 'aria-label': 'Terminal scroll-back lines' });
  scrollback.value = prefs.terminal_scrollback ? String(prefs.terminal_scrollback) : '';
  scrollback.addEventListener('change', () => {
    const n = Math.max(0, Math.floor(Number(scrollback.value) || 0));
    scrollback.value = n ? String(n) : '';
    setPref('terminal_scrollback', n);
  });

  el.replaceChildren(
    section(
      'Editor',
      row(
        'Word wrap',
        select(
          [
            ['off', 'Off'],
            ['on', 'On'],
            ['bounded', 'Bounded (80 columns)'],
          ],
          prefs.word_wrap || 'off',
          (v) => setPref('word_wrap', v),
          { 'aria-label': 'Word wrap' },
        ),
      ),
      row(
        'Font size',
        select(
          range(10, 20).map((n) => [String(n), `${n} px`]),
          String(Math.min(20, Math.max(10, prefs.font_size || DEFAULT_FONT_SIZE))),
          (v) => setPref('font_size', Number(v) === DEFAULT_FONT_SIZE ? 0 : Number(v)),
          { 'aria-label': 'Font size' },
        ),
      ),
      row(
        'Interface size',
        select(
          range(80, 150, 10).map((n) => [String(n), `${n} %`]),
          String(prefs.ui_zoom_percent || 100),
          (v) => setPref('ui_zoom_percent', Number(v) === 100 ? 0 : Number(v)),
          { 'aria-label': 'Interface size' },
        ),
      ),
      row(
        'Add cursor with',
        select(
          [
            ['alt', 'Option+Click'],
            ['ctrlCmd', 'Cmd+Click'],
          ],
          prefs.multi_cursor_modifier === 'ctrlCmd' ? 'ctrlCmd' : 'alt',
          (v) => setPref('multi_cursor_modifier', v),
          { 'aria-label': 'Multi-cursor modifier' },
        ),
      ),
      h(
        'div',
        { class: 'settings-checks' },
        check('Minimap', 'minimap'),
        check('Auto save (800 ms after typing stops)', 'auto_save'),
        check('Format on save', 'format_on_save'),
        check('Font ligatures', 'ligatures'),
        check('Render white space', 'render_whitespace'),
        // Stored inverted, so that the default shows control characters.
        checkbox('Render control characters', !prefs.render_control_chars_disabled, (v) => setPref('render_control_chars_disabled', !v)),
        check('Sticky scroll', 'sticky_scroll'),
      ),
    ),
    section(
      'Inline completion',
      row('Languages without completion', listField('completion_disabled_langs', 'e.g. markdown, plaintext', 'Languages without completion')),
      row('Paths without completion', listField('completion_excluded_paths', 'e.g. **/*.min.js, vendor/**', 'Paths without completion')),
    ),
    section('Language server', lsp),
    section(
      'Terminal',
      row('Scroll-back lines', scrollback),
      row(
        'Shell',
        select(
          [
            ['', 'System default'],
            ['bash', 'bash'],
            ['zsh', 'zsh'],
            ['fish', 'fish'],
          ],
          ['bash', 'zsh', 'fish'].includes(prefs.terminal_shell) ? prefs.terminal_shell : '',
          (v) => setPref('terminal_shell', v),
          { 'aria-label': 'Terminal shell' },
        ),
      ),
      hint('Variables in the workspace file ', h('code', {}, '.kilnworth/env'), ' (one NAME=value a line) are set in every new terminal of that folder.'),
    ),
  );
  fillFrom(lsp, () => api.get('/api/lsp/status'), lspLine);
});
