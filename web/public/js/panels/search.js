// The Search panel: regular-expression search across the workspace, and replace in files
// with a preview. Replace writes files directly, so it confirms first and then reloads
// whatever the editor holds of the changed files.
import * as api from '../api.js';
import { h, $, baseName, debounce } from '../dom.js';
import { confirmDialog, toast, toastError } from '../dialogs.js';
import * as docs from '../docs.js';
import { filesRewritten, openFile } from '../files.js';
import { showPanel } from '../layout.js';
import { on, folderOpen } from '../state.js';

const PREVIEW_CHARS = 80;
let caseSensitive = false;
let searchSeq = 0;

const field = (id) => $(`#search-${id}`);
const results = () => $('#search-results');

function options() {
  return {
    glob: field('include').value.trim(),
    exclude: field('exclude').value.trim(),
    caseSensitive,
  };
}

// A file's row: its name, the folder it is in, and a count.
function fileHeader(path, count, onclick) {
  const name = baseName(path);
  const dir = path.slice(0, path.length - name.length).replace(/\/$/, '');
  return h(
    'div',
    { class: `result-file ${onclick ? 'clickable' : ''}`, title: path, onclick },
    h('span', {}, name),
    dir ? h('span', { class: 'muted' }, dir) : null,
    h('span', { class: 'count' }, String(count)),
  );
}

function note(text, cls = 'empty-note') {
  results().replaceChildren(h('div', { class: cls }, text));
}

export async function runSearch() {
  const q = field('query').value.trim();
  const seq = ++searchSeq;
  if (!q) return note('Type a regular expression to search the workspace.');
  if (!folderOpen()) return note('Open a folder to search it.');
  let matches;
  try {
    matches = api.list(await api.workspace.search(q, options()));
  } catch (err) {
    if (seq === searchSeq) note(err.message, 'error-note');
    return undefined;
  }
  if (seq !== searchSeq) return undefined;
  if (!matches.length) return note('No matches');
  const byFile = new Map();
  for (const m of matches) {
    if (!byFile.has(m.path)) byFile.set(m.path, []);
    byFile.get(m.path).push(m);
  }
  const children = [h('div', { class: 'result-summary' }, `${matches.length} match${matches.length === 1 ? '' : 'es'} in ${byFile.size} file${byFile.size === 1 ? '' : 's'}`)];
  for (const [path, rows] of byFile) {
    children.push(fileHeader(path, rows.length));
    for (const m of rows) {
      children.push(
        h(
          'div',
          { class: 'result-row', title: `${m.path}:${m.line}`, onclick: () => openFile(m.path, { line: m.line }) },
          h('span', { class: 'line-no' }, String(m.line)),
          h('span', { class: 'text' }, String(m.content ?? '').slice(0, PREVIEW_CHARS)),
        ),
      );
    }
  }
  results().replaceChildren(...children);
  return undefined;
}

function replaceBody() {
  const o = options();
  return { pattern: field('query').value.trim(), replacement: field('replace').value, glob: o.glob, exclude: o.exclude, case_sensitive: o.caseSensitive };
}

function showReplaceList(files, applied) {
  const total = files.reduce((n, f) => n + (f.count ?? 0), 0);
  const children = [
    h('div', { class: 'result-summary' }, `${applied ? 'Replaced' : 'Would replace'} ${total} match${total === 1 ? '' : 'es'} in ${files.length} file${files.length === 1 ? '' : 's'}`),
  ];
  for (const f of files) {
    children.push(fileHeader(f.path, f.count, () => openFile(f.path)));
  }
  results().replaceChildren(...children);
}

async function previewReplace() {
  const body = replaceBody();
  if (!body.pattern) return note('Type what to search for first.');
  try {
    const res = await api.workspace.replace(false, body);
    const files = api.list(res?.files);
    if (!files.length) return note('No matches');
    showReplaceList(files, false);
  } catch (err) {
    toastError('Replace preview failed: ', err);
  }
  return undefined;
}

async function replaceAll() {
  const body = replaceBody();
  if (!body.pattern) return note('Type what to search for first.');
  let files;
  try {
    files = api.list((await api.workspace.replace(false, body))?.files);
  } catch (err) {
    return toastError('Replace failed: ', err);
  }
  if (!files.length) return note('No matches');
  const total = files.reduce((n, f) => n + (f.count ?? 0), 0);
  const dirty = files.map((f) => f.path).filter((p) => docs.isDirty(p));
  const ok = await confirmDialog({
    title: 'Replace in files?',
    message:
      `Replace ${total} match${total === 1 ? '' : 'es'} in ${files.length} file${files.length === 1 ? '' : 's'}? The files are written directly; there is no built-in undo.` +
      (dirty.length ? `\n\nUnsaved changes in ${dirty.join(', ')} will be replaced by the result.` : ''),
    items: files.map((f) => `${f.path} (${f.count})`),
    okLabel: 'Replace All',
    danger: true,
  });
  if (!ok) return undefined;
  let res;
  try {
    res = await api.workspace.replace(true, body);
  } catch (err) {
    return toastError('Replace failed: ', err);
  }
  const changed = api.list(res?.files);
  await filesRewritten(changed.map((f) => f.path));
  showReplaceList(changed, true);
  toast(`Replaced in ${changed.length} file${changed.length === 1 ? '' : 's'}.`, { kind: 'success' });
  return undefined;
}

export function showSearch({ replace = false } = {}) {
  showPanel('search');
  const target = replace ? field('replace') : field('query');
  target.focus();
  target.select();
}

export function initSearch() {
  const rerun = debounce(runSearch, 300);
  field('query').addEventListener('input', rerun);
  field('query').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      rerun.cancel();
      runSearch();
    }
  });
  for (const id of ['include', 'exclude']) field(id).addEventListener('keydown', (e) => e.key === 'Enter' && runSearch());
  field('replace').addEventListener('keydown', (e) => e.key === 'Enter' && previewReplace());
  $('#search-case').addEventListener('click', (e) => {
    caseSensitive = !caseSensitive;
    e.currentTarget.setAttribute('aria-pressed', String(caseSensitive));
    runSearch();
  });
  $('#replace-preview').addEventListener('click', previewReplace);
  $('#replace-all').addEventListener('click', replaceAll);
  on('workspace-reset', () => note('Type a regular expression to search the workspace.'));
  note('Type a regular expression to search the workspace.');
}
