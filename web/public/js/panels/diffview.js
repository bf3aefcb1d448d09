// A read-only unified diff over the editor, lines coloured by their first character.
import { h, $ } from '../dom.js';
import { openFile } from '../files.js';
import { on } from '../state.js';

function lineClass(line) {
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff ') || line.startsWith('index ')) return 'meta';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'del';
  return '';
}

export function closeDiff() {
  const view = $('#diff-view');
  view.hidden = true;
  view.replaceChildren();
}

export function showDiff({ path, staged, diff }) {
  const view = $('#diff-view');
  const lines = String(diff ?? '').replace(/\n$/, '').split('\n');
  const body = diff
    ? h('pre', { class: 'diff-body' }, lines.map((line) => h('div', { class: `diff-line ${lineClass(line)}` }, line || ' ')))
    : h('div', { class: 'empty-note' }, 'No textual diff for this file (it may be new, binary, or unchanged in this view).');
  view.replaceChildren(
    h(
      'div',
      { class: 'diff-header' },
      h('span', { class: 'diff-title' }, path),
      h('span', { class: 'muted' }, staged ? 'staged changes' : 'working tree changes'),
      h('span', { style: { flex: '1' } }),
      h('button', { class: 'btn btn-small', onclick: () => (closeDiff(), openFile(path)) }, 'Open File'),
      h('button', { class: 'btn btn-small', onclick: closeDiff, title: 'Close diff' }, 'Close'),
    ),
    body,
  );
  view.hidden = false;
  view.scrollTop = 0;
}

export function initDiffView() {
  // Any file shown in the editor takes the place of the diff.
  on('active', closeDiff);
  on('workspace-reset', closeDiff);
}
