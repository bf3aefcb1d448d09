// A file's changes in the editor's own diff view, side by side and coloured by the file's
// language: the staged text against the committed one, or the work tree against the
// staged text. Without the editor (still loading) the unified diff shows as text.
import * as api from '../api.js';
import { closeEditDiff } from '../chat/edit_diff.js';
import { h, $ } from '../dom.js';
import { openFile } from '../files.js';
import { languageOf } from '../languages.js';
import { on, state } from '../state.js';

let current = null; // { editor, models }
let showSeq = 0;

function lineClass(line) {
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff ') || line.startsWith('index ')) return 'meta';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'del';
  return '';
}

function disposeEditor() {
  if (!current) return;
  current.editor.dispose();
  for (const m of current.models) m.dispose();
  current = null;
}

export function closeDiff() {
  const view = $('#diff-view');
  if (view.dataset.kind === 'edit') return; // a proposed edit's view closes itself
  showSeq++;
  disposeEditor();
  view.hidden = true;
  view.replaceChildren();
  delete view.dataset.kind;
}

// Options shared by the read-only diff views: nothing that asks a server or a worker for
// more once the texts are in.
export const READ_ONLY_DIFF = {
  readOnly: true,
  originalEditable: false,
  renderSideBySide: true,
  useInlineViewWhenSpaceIsLimited: false,
  automaticLayout: true,
  inlineSuggest: { enabled: false },
  quickSuggestions: false,
  hover: { enabled: false },
  codeLens: false,
  lightbulb: { enabled: 'off' },
};

function unifiedBody(diff) {
  const lines = String(diff ?? '').replace(/\n$/, '').split('\n');
  return diff
    ? h('pre', { class: 'diff-body' }, lines.map((line) => h('div', { class: `diff-line ${lineClass(line)}` }, line || ' ')))
    : h('div', { class: 'empty-note' }, 'No textual diff for this file (it may be new, binary, or unchanged in this view).');
}

// The two texts of a change: [original, modified].
async function textsOf(path, staged, untracked) {
  const shown = (from) => api.git.show(path, from).then((r) => String(r?.content ?? ''));
  const onDisk = () => api.workspace.read(path).then((r) => String(r?.content ?? '')).catch(() => ''); // deleted: empty
  if (untracked) return ['', await onDisk()];
  if (staged) return Promise.all([shown('head'), shown('index')]);
  return Promise.all([shown('index'), onDisk()]);
}

export async function showDiff({ path, staged, diff, untracked = false }) {
  const view = $('#diff-view');
  const seq = ++showSeq;
  if (view.dataset.kind === 'edit') closeEditDiff();
  disposeEditor();
  const host = h('div', { class: 'edit-diff-host' });
  view.replaceChildren(
    h(
      'div',
      { class: 'diff-header' },
      h('span', { class: 'diff-title' }, path),
      h('span', { class: 'muted' }, staged ? 'staged changes (last commit ↔ staged)' : untracked ? 'new file' : 'working tree changes (staged ↔ working tree)'),
      h('span', { style: { flex: '1' } }),
      h('button', { class: 'btn btn-small', onclick: () => (closeDiff(), openFile(path)) }, 'Open File'),
      h('button', { class: 'btn btn-small', onclick: closeDiff, title: 'Close diff' }, 'Close'),
    ),
    host,
  );
  view.dataset.kind = 'git';
  view.hidden = false;
  view.scrollTop = 0;
  const monaco = state.monaco;
  if (!monaco) return host.replaceChildren(unifiedBody(diff));
  let texts;
  try {
    texts = await textsOf(path, staged, untracked);
  } catch (err) {
    if (seq === showSeq) host.replaceChildren(h('div', { class: 'error-note' }, `Could not read the texts to compare: ${err.message}`), unifiedBody(diff));
    return undefined;
  }
  if (seq !== showSeq) return undefined;
  const lang = languageOf(path);
  const models = texts.map((t) => monaco.editor.createModel(t, lang));
  const editor = monaco.editor.createDiffEditor(host, READ_ONLY_DIFF);
  editor.setModel({ original: models[0], modified: models[1] });
  current = { editor, models };
  return undefined;
}

export function initDiffView() {
  // Any file shown in the editor takes the place of the diff.
  on('active', closeDiff);
  on('workspace-reset', closeDiff);
}
