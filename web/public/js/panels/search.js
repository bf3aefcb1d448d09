// The Search panel: search across the workspace (literal text by default, with toggles for
// regular expressions, case and whole words, as in the editor's own find widget), each
// match marked in its line, and replace in files with a preview of every changed line.
// Replace writes files directly, so it confirms first and then reloads whatever the editor
// holds of the changed files.
import * as api from '../api.js';
import { h, $, baseName, debounce } from '../dom.js';
import { confirmDialog, toast, toastError } from '../dialogs.js';
import * as docs from '../docs.js';
import { filesRewritten, openFile } from '../files.js';
import { showPanel } from '../layout.js';
import { emit, on, folderOpen } from '../state.js';
import { changedLines, pageMatcher, previewRuns, serverPattern, serverReplacement } from './search_logic.js';

const RESULT_LIMIT = 1000;
const PREVIEW_FILES = 30; // files whose changed lines the preview shows
const toggles = { caseSensitive: false, wholeWord: false, regex: false };
let searchSeq = 0;

const field = (id) => $(`#search-${id}`);
const results = () => $('#search-results');
const HINT = 'Type to search the files of the workspace.';

function options() {
  return { glob: field('include').value.trim(), exclude: field('exclude').value.trim(), ...toggles };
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

// Text runs with the matches marked.
const runsNodes = (runs) => runs.map((r) => (r.match ? h('mark', {}, r.text) : r.text));

// Draws the matches grouped by file. Exported for the benchmark of a long result list.
export function renderMatches(matches, re) {
  const started = performance.now();
  const byFile = new Map();
  for (const m of matches) {
    if (!byFile.has(m.path)) byFile.set(m.path, []);
    byFile.get(m.path).push(m);
  }
  const frag = document.createDocumentFragment();
  const more = matches.length >= RESULT_LIMIT ? ' (the first ones; narrow the search for the rest)' : '';
  frag.appendChild(h('div', { class: 'result-summary' }, `${matches.length} match${matches.length === 1 ? '' : 'es'} in ${byFile.size} file${byFile.size === 1 ? '' : 's'}${more}`));
  for (const [path, rows] of byFile) {
    frag.appendChild(fileHeader(path, rows.length));
    for (const m of rows) {
      const content = String(m.content ?? '');
      frag.appendChild(
        h(
          'div',
          { class: 'result-row', title: `${m.path}:${m.line}  ${content.slice(0, 300)}`, onclick: () => openFile(m.path, { line: m.line }) },
          h('span', { class: 'line-no' }, String(m.line)),
          h('span', { class: 'text' }, runsNodes(previewRuns(content, re))),
        ),
      );
    }
  }
  results().replaceChildren(frag);
  performance.measure('kw:search-render', { start: started, end: performance.now() });
}

export async function runSearch() {
  const q = field('query').value.trim();
  const seq = ++searchSeq;
  if (!q) return note(HINT);
  if (!folderOpen()) return note('Open a folder to search it.');
  const o = options();
  let matches;
  try {
    matches = api.list(await api.workspace.search(serverPattern(q, o), { glob: o.glob, exclude: o.exclude, caseSensitive: o.caseSensitive, limit: RESULT_LIMIT }));
  } catch (err) {
    if (seq === searchSeq) note(err.message, 'error-note');
    return undefined;
  }
  if (seq !== searchSeq) return undefined;
  if (!matches.length) return note('No matches');
  renderMatches(matches, pageMatcher(q, o));
  return undefined;
}

function replaceBody() {
  const o = options();
  const q = field('query').value.trim();
  return {
    pattern: q ? serverPattern(q, o) : '',
    replacement: serverReplacement(field('replace').value, o),
    glob: o.glob,
    exclude: o.exclude,
    case_sensitive: o.caseSensitive,
  };
}

// Each file with its count, and (for the first files) every changed line before and after.
async function showReplaceList(files, applied) {
  const total = files.reduce((n, f) => n + (f.count ?? 0), 0);
  const children = [
    h('div', { class: 'result-summary' }, `${applied ? 'Replaced' : 'Would replace'} ${total} match${total === 1 ? '' : 'es'} in ${files.length} file${files.length === 1 ? '' : 's'}`),
  ];
  const o = options();
  const re = applied ? null : pageMatcher(field('query').value.trim(), o);
  const template = field('replace').value;
  const contents = re
    ? await Promise.all(files.slice(0, PREVIEW_FILES).map((f) => api.workspace.read(f.path).then((r) => r?.content ?? '').catch(() => null)))
    : [];
  files.forEach((f, i) => {
    children.push(fileHeader(f.path, f.count, () => openFile(f.path)));
    const text = contents[i];
    if (typeof text !== 'string') return;
    for (const c of changedLines(text, re, o.regex ? template : template.replace(/\$/g, '$$$$'))) {
      children.push(
        h(
          'div',
          { class: 'replace-line', title: `${f.path}:${c.line}`, onclick: () => openFile(f.path, { line: c.line }) },
          h('span', { class: 'line-no' }, String(c.line)),
          h('span', { class: 'replace-texts' }, h('span', { class: 'replace-before' }, runsNodes(previewRuns(c.before, re))), h('span', { class: 'replace-after' }, c.after.trim())),
        ),
      );
    }
  });
  results().replaceChildren(...children);
}

async function previewReplace() {
  const body = replaceBody();
  if (!body.pattern) return note('Type what to search for first.');
  try {
    const res = await api.workspace.replace(false, body);
    const files = api.list(res?.files);
    if (!files.length) return note('No matches');
    await showReplaceList(files, false);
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
  await showReplaceList(changed, true);
  emit('tree-changed', '');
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
  for (const [id, key] of [['case', 'caseSensitive'], ['word', 'wholeWord'], ['regex', 'regex']]) {
    $(`#search-${id}`).addEventListener('click', (e) => {
      toggles[key] = !toggles[key];
      e.currentTarget.setAttribute('aria-pressed', String(toggles[key]));
      field('query').placeholder = toggles.regex ? 'Search (regular expression)' : 'Search';
      runSearch();
    });
  }
  $('#replace-preview').addEventListener('click', previewReplace);
  $('#replace-all').addEventListener('click', replaceAll);
  on('workspace-reset', () => note(HINT));
  note(HINT);
}
