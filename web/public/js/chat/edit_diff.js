// A proposed edit's full texts side by side, read-only, in the editor area's diff view.
import { h, $ } from '../dom.js';
import { languageOf } from '../languages.js';
import { closeDiff, READ_ONLY_DIFF } from '../panels/diffview.js';
import { on, state } from '../state.js';

let current = null; // { editor, models }

function dispose() {
  if (!current) return;
  current.editor.dispose();
  for (const m of current.models) m.dispose();
  current = null;
}

export function closeEditDiff() {
  dispose();
  const view = $('#diff-view');
  if (view.dataset.kind === 'edit') {
    view.hidden = true;
    view.replaceChildren();
    delete view.dataset.kind;
  }
}

export function showEditDiff(edit) {
  const monaco = state.monaco;
  const view = $('#diff-view');
  if (view.dataset.kind !== 'edit') closeDiff();
  dispose();
  const host = h('div', { class: 'edit-diff-host' });
  view.replaceChildren(
    h(
      'div',
      { class: 'diff-header' },
      h('span', { class: 'diff-title' }, edit.path),
      h('span', { class: 'muted' }, 'proposed edit (before ↔ after)'),
      h('span', { style: { flex: '1' } }),
      h('button', { class: 'btn btn-small', onclick: closeEditDiff, title: 'Close diff' }, 'Close'),
    ),
    host,
  );
  view.dataset.kind = 'edit';
  view.hidden = false;
  if (!monaco) {
    host.appendChild(h('pre', { class: 'diff-body' }, edit.after ?? ''));
    return;
  }
  const lang = languageOf(edit.path);
  const models = [monaco.editor.createModel(edit.before ?? '', lang), monaco.editor.createModel(edit.after ?? '', lang)];
  const editor = monaco.editor.createDiffEditor(host, READ_ONLY_DIFF);
  editor.setModel({ original: models[0], modified: models[1] });
  current = { editor, models };
}

export function initEditDiff() {
  on('active', closeEditDiff);
  on('workspace-reset', closeEditDiff);
}
