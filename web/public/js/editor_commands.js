// Commands that act on the editor itself: clipboard forms, font size, view toggles and the
// editor component's own actions.
import { toast } from './dialogs.js';
import { escapeHTML } from './dom.js';
import { copyText } from './host.js';
import { DEFAULT_FONT_SIZE, prefs, setPref, togglePref, effectiveTheme } from './prefs.js';
import { state } from './state.js';

function selectedText() {
  const editor = state.editor;
  const model = editor?.getModel();
  if (!model) return '';
  const selection = editor.getSelection();
  return selection && !selection.isEmpty() ? model.getValueInRange(selection) : model.getLineContent(editor.getPosition().lineNumber);
}

export async function copyAsPlainText() {
  await copyText(selectedText());
  toast('Copied as plain text.', { duration: 1500 });
}

// The selection as HTML: escaped text in a preformatted block, with a plain-text twin.
export async function copyAsHTML() {
  const text = selectedText();
  const html = `<pre style="font-family:ui-monospace,Menlo,Consolas,monospace">${escapeHTML(text)}</pre>`;
  try {
    await navigator.clipboard.write([
      new ClipboardItem({ 'text/html': new Blob([html], { type: 'text/html' }), 'text/plain': new Blob([text], { type: 'text/plain' }) }),
    ]);
  } catch {
    await copyText(html);
  }
  toast('Copied as HTML.', { duration: 1500 });
}

export function changeFontSize(delta) {
  const current = prefs.font_size || DEFAULT_FONT_SIZE;
  const next = delta === 0 ? DEFAULT_FONT_SIZE : Math.min(32, Math.max(8, current + delta));
  setPref('font_size', next === DEFAULT_FONT_SIZE ? 0 : next);
}

export const toggleWordWrap = () => setPref('word_wrap', (prefs.word_wrap || 'off') === 'off' ? 'on' : 'off');
export const wordWrapBounded = () => setPref('word_wrap', 'bounded');
export const toggleTheme = () => setPref('theme', effectiveTheme() === 'dark' ? 'light' : 'dark');
export const toggleControlChars = () => togglePref('render_control_chars_disabled');

export function toggleAutoSave() {
  togglePref('auto_save');
  toast(prefs.auto_save ? 'Auto save on.' : 'Auto save off.', { duration: 1500 });
}

// Runs one of the editor component's own actions on the active editor.
export function editorAction(id) {
  const editor = state.editor;
  if (!editor || !state.activePath) return toast('Open a file first.', { kind: 'warn' });
  editor.focus();
  return editor.getAction(id)?.run() ?? editor.trigger('kilnworth', id, null);
}
