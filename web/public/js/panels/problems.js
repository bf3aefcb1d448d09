// The Problems panel (every file's diagnostics from the last poll) and moving between the
// active editor's markers. Messages are set as text: they often hold quotes and brackets.
import { h, $ } from '../dom.js';
import { openFile, revealAt } from '../files.js';
import { showPanel, visiblePanel } from '../layout.js';
import { state, on } from '../state.js';

const LETTER = { 1: 'E', 2: 'W', 3: 'I', 4: 'H' };

function render() {
  const body = $('#problems-body');
  const files = Object.entries(state.diagnostics).filter(([, list]) => Array.isArray(list) && list.length);
  if (!files.length) {
    body.replaceChildren(h('div', { class: 'empty-note' }, 'No problems have been detected in the workspace.'));
    return;
  }
  files.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  const children = [];
  for (const [path, list] of files) {
    children.push(h('div', { class: 'result-file', title: path }, h('span', {}, path), h('span', { class: 'count' }, String(list.length))));
    for (const d of list) {
      const letter = LETTER[d.severity] ?? 'E';
      children.push(
        h(
          'div',
          {
            class: 'result-row problem-row',
            title: d.message,
            onclick: () => openFile(path, { line: (d.line ?? 0) + 1, column: (d.character ?? 0) + 1 }),
          },
          h('span', { class: `sev sev-${letter}` }, letter),
          h('span', { class: 'text' }, d.message),
          h('span', { class: 'line-no' }, `${(d.line ?? 0) + 1}:${(d.character ?? 0) + 1}`),
        ),
      );
    }
  }
  body.replaceChildren(...children);
}

export function showProblems() {
  showPanel('problems');
  render();
}

// F8 and Shift+F8: the next or previous marker of any severity in the active editor, wrapping.
export function gotoProblem(step) {
  const model = state.editor?.getModel();
  if (!model || !state.activePath) return;
  const markers = state.monaco.editor
    .getModelMarkers({ resource: model.uri })
    .sort((a, b) => a.startLineNumber - b.startLineNumber || a.startColumn - b.startColumn);
  if (!markers.length) return;
  const pos = state.editor.getPosition();
  const after = (m) => m.startLineNumber > pos.lineNumber || (m.startLineNumber === pos.lineNumber && m.startColumn > pos.column);
  const before = (m) => m.startLineNumber < pos.lineNumber || (m.startLineNumber === pos.lineNumber && m.startColumn < pos.column);
  const target = step > 0 ? markers.find(after) ?? markers[0] : [...markers].reverse().find(before) ?? markers[markers.length - 1];
  revealAt(target.startLineNumber, target.startColumn);
  state.editor.focus();
}

// The status bar's error count jumps to the first error of the active file.
export function gotoFirstError() {
  const errors = (state.diagnostics[state.activePath] ?? []).filter((d) => (d.severity || 1) === 1);
  if (!errors.length) return;
  errors.sort((a, b) => a.line - b.line || a.character - b.character);
  revealAt(errors[0].line + 1, errors[0].character + 1);
  state.editor?.focus();
}

export function initProblems() {
  on('diagnostics', () => visiblePanel() === 'problems' && render());
  on('panel', (name) => name === 'problems' && render());
  render();
}
