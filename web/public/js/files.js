// Files in tabs: opening, saving (with the modification-time check), Save As, Save All,
// revert, closing, renames and outside changes. No path here loses unsaved text: a failed
// save keeps the buffer dirty, and closing or overwriting asks first.
import * as api from './api.js';
import { baseName, dirName, debounce } from './dom.js';
import { choiceDialog, confirmDialog, promptDialog, toast, toastError } from './dialogs.js';
import * as docs from './docs.js';
import { createHistory } from './navigation.js';
import { prefs } from './prefs.js';
import { state, emit, on, editorReady, folderOpen } from './state.js';

export const history = createHistory();
const saving = new Map(); // path -> promise of the running save
let scratchModel = null;
let formatBeforeSave = null;

// The formatter used by format-on-save (the language features install it).
export const setSaveFormatter = (fn) => {
  formatBeforeSave = fn;
};

const cursorLine = () => state.editor?.getPosition()?.lineNumber ?? 1;

export function recordCurrentStop() {
  if (state.activePath) history.record(state.activePath, cursorLine());
}

function rememberViewState() {
  const doc = docs.getDoc(state.activePath);
  if (doc && state.editor?.getModel() === doc.model) doc.viewState = state.editor.saveViewState();
}

// Opens `path` in a tab and shows it; `line` and `column` are 1-based. Resolves false when
// the file could not be read.
export async function openFile(path, { line, column, record = true, focus = true } = {}) {
  if (!path) return false;
  await editorReady;
  if (record) {
    recordCurrentStop();
    history.record(path, line ?? 1);
  }
  if (!state.tabs.includes(path)) state.tabs.push(path);
  if (state.activePath !== path) {
    rememberViewState();
    state.activePath = path;
  }
  emit('tabs');
  let doc;
  try {
    doc = await docs.loadDoc(path);
  } catch (err) {
    toastError(`Could not open ${path}: `, err);
    removeTab(path);
    return false;
  }
  if (state.activePath !== path) return true; // the user moved on meanwhile
  showDoc(doc, { line, column, focus });
  return true;
}

function showDoc(doc, { line, column, focus }) {
  const editor = state.editor;
  if (editor.getModel() !== doc.model) {
    editor.setModel(doc.model);
    if (doc.viewState) editor.restoreViewState(doc.viewState);
  }
  if (line) revealAt(line, column ?? 1);
  if (focus) editor.focus();
  emit('active', doc.path);
}

// Moves the caret to a 1-based line and column, both clamped to the file.
export function revealAt(line, column = 1) {
  const editor = state.editor;
  const model = editor?.getModel();
  if (!model) return;
  const lineNumber = Math.min(Math.max(1, Math.floor(line) || 1), model.getLineCount());
  const col = Math.min(Math.max(1, Math.floor(column) || 1), model.getLineMaxColumn(lineNumber));
  const pos = { lineNumber, column: col };
  editor.setPosition(pos);
  editor.revealPositionInCenterIfOutsideViewport(pos);
}

export function showEmptyBuffer() {
  const monaco = state.monaco;
  if (!monaco || !state.editor) return;
  rememberViewState();
  state.activePath = '';
  if (!scratchModel || scratchModel.isDisposed()) scratchModel = monaco.editor.createModel('', 'plaintext');
  else scratchModel.setValue('');
  state.editor.setModel(scratchModel);
  emit('active', '');
}

// Drops a tab without asking; the last-opened remaining tab becomes active.
function removeTab(path) {
  const wasActive = state.activePath === path;
  state.tabs = state.tabs.filter((p) => p !== path);
  state.pinned.delete(path);
  docs.dropDoc(path);
  if (wasActive) {
    const next = state.tabs[state.tabs.length - 1];
    if (next) openFile(next, { record: false });
    else showEmptyBuffer();
  }
  emit('tabs');
}

// Closes a tab, asking first when it holds unsaved changes. Resolves false when the user
// kept it open.
export async function closeTab(path) {
  if (!state.tabs.includes(path)) return true;
  if (docs.isDirty(path)) {
    const choice = await choiceDialog({
      title: 'Save changes?',
      message: `“${baseName(path)}” has unsaved changes. They are lost if you close it without saving.`,
      detail: path,
      cancelValue: 'cancel',
      choices: [
        { label: 'Cancel', value: 'cancel' },
        { label: "Don't Save", value: 'discard', danger: true },
        { label: 'Save', value: 'save', primary: true },
      ],
    });
    if (choice === 'cancel') return false;
    if (choice === 'save' && !(await saveFile(path))) return false;
  }
  removeTab(path);
  return true;
}

// Saves `path`; resolves true when the file on disk now holds the buffer, false when the
// write failed, null when the user chose not to overwrite. Saves of one file run one after
// another.
export function saveFile(path = state.activePath, opts = {}) {
  if (!path) return Promise.resolve(false);
  const previous = saving.get(path) ?? Promise.resolve();
  const run = previous.then(() => doSave(path, opts));
  saving.set(path, run);
  run.finally(() => {
    if (saving.get(path) === run) saving.delete(path);
  });
  return run;
}

async function doSave(path, { quiet = false, format = true } = {}) {
  const doc = docs.getDoc(path);
  if (!doc) return false;
  if (format && prefs.format_on_save && formatBeforeSave && path === state.activePath) {
    try {
      await formatBeforeSave(path);
    } catch (err) {
      console.warn('format before save failed:', err);
    }
  }
  // Someone else wrote the file since we loaded it: never overwrite that silently.
  const diskMtime = await docs.fetchMtime(path);
  if (doc.baseMtime !== null && diskMtime !== null && diskMtime > doc.baseMtime) {
    const overwrite = await confirmDialog({
      title: 'File changed on disk',
      message: `“${baseName(path)}” was changed on disk after you opened it. Overwrite it with your version?`,
      detail: path,
      okLabel: 'Overwrite',
      danger: true,
    });
    if (!overwrite) return null;
  }
  if (doc.model.isDisposed()) return false;
  const text = doc.model.getValue();
  const version = doc.model.getAlternativeVersionId();
  try {
    await api.workspace.write(path, text);
  } catch (err) {
    toastError(`Could not save ${path}: `, err);
    return false;
  }
  const mtime = await docs.fetchMtime(path);
  docs.markSaved(path, text, version, mtime);
  emit('saved', path);
  if (!quiet && !prefs.auto_save) toast(`Saved ${baseName(path)}`, { kind: 'success', duration: 1500 });
  return true;
}

export async function saveAs() {
  const from = state.activePath;
  if (!from) return toast('Open a file first.', { kind: 'warn' });
  const to = (await promptDialog({ title: 'Save As', message: 'Workspace path to write to', value: from, okLabel: 'Save' }))?.trim();
  if (!to || to === from) return to === from ? saveFile(from) : undefined;
  if ((await docs.fetchMtime(to)) !== null) {
    const ok = await confirmDialog({ title: 'Replace file?', message: `“${to}” already exists. Replace it?`, okLabel: 'Replace', danger: true });
    if (!ok) return undefined;
  }
  const doc = docs.getDoc(from);
  const text = doc.model.getValue();
  const version = doc.model.getAlternativeVersionId();
  try {
    await api.workspace.write(to, text);
  } catch (err) {
    return toastError(`Could not save ${to}: `, err);
  }
  // The tab and its model move to the new path; the old file stays as it is on disk.
  if (state.tabs.includes(to)) removeTab(to);
  docs.moveDocs(from, to);
  state.tabs = state.tabs.map((p) => (p === from ? to : p));
  if (state.pinned.delete(from)) state.pinned.add(to);
  state.activePath = to;
  docs.markSaved(to, text, version, await docs.fetchMtime(to));
  state.files = [...new Set([...state.files, to])];
  emit('tabs');
  emit('active', to);
  emit('tree-changed', to);
  emit('saved', to);
  toast(`Saved as ${to}`, { kind: 'success', duration: 2000 });
  return true;
}

export async function saveAll() {
  const dirty = state.tabs.filter((p) => docs.isDirty(p));
  if (!dirty.length) return toast('No unsaved changes.');
  let saved = 0;
  let failed = 0;
  for (const path of dirty) {
    const ok = await saveFile(path, { quiet: true });
    if (ok) saved += 1;
    else if (ok === false) failed += 1;
  }
  const skipped = dirty.length - saved - failed;
  const files = (n) => `${n} file${n === 1 ? '' : 's'}`;
  if (failed) toast(`Saved ${files(saved)}; ${failed} failed.`, { kind: 'error' });
  else toast(`Saved ${files(saved)}${skipped ? `; ${skipped} left unsaved` : ''}.`, { kind: skipped ? 'info' : 'success' });
  return failed === 0;
}

export async function revertFile() {
  const path = state.activePath;
  if (!path) return toast('Open a file first.', { kind: 'warn' });
  if (docs.isDirty(path)) {
    const ok = await confirmDialog({ title: 'Revert file?', message: `Discard the unsaved changes in “${baseName(path)}” and reload it from disk?`, okLabel: 'Revert', danger: true });
    if (!ok) return;
  }
  try {
    await docs.reloadDoc(path);
  } catch (err) {
    toastError(`Could not reload ${path}: `, err);
  }
}

export async function newTextFile() {
  if (!folderOpen()) return toast('Open a folder first.', { kind: 'warn' });
  const dir = dirName(state.activePath);
  const path = (await promptDialog({ title: 'New Text File', message: 'Workspace path of the new file', value: dir ? `${dir}/` : '', okLabel: 'Create' }))?.trim();
  if (!path) return;
  await createAndOpen(path);
}

export async function createAndOpen(path) {
  try {
    await api.workspace.create(path, false);
  } catch (err) {
    return toastError(`Could not create ${path}: `, err);
  }
  await editorReady;
  docs.adoptEmptyDoc(path, await docs.fetchMtime(path));
  state.files = [...new Set([...state.files, path])];
  emit('tree-changed', path);
  return openFile(path);
}

// After an explorer rename or move: tabs, buffers, models and history follow the path.
export function pathRenamed(from, to) {
  const map = (p) => (p === from ? to : p.startsWith(`${from}/`) ? to + p.slice(from.length) : p);
  docs.moveDocs(from, to);
  state.tabs = state.tabs.map(map);
  state.pinned = new Set([...state.pinned].map(map));
  state.activePath = map(state.activePath);
  state.files = state.files.map(map);
  if (state.lastEdit) state.lastEdit.path = map(state.lastEdit.path);
  history.rename(from, to);
  emit('tabs');
  emit('active', state.activePath);
}

// After an explorer delete: tabs of the file (or of everything below a folder) close.
export function pathDeleted(path) {
  const gone = (p) => p === path || p.startsWith(`${path}/`);
  for (const p of state.tabs.filter(gone)) removeTab(p);
  for (const p of [...state.docs.keys()].filter(gone)) docs.dropDoc(p);
  state.files = state.files.filter((p) => !gone(p));
}

// Files rewritten on disk by replace or rename: their cached buffers and models go, and
// the active one is read again.
export async function filesRewritten(paths) {
  const active = state.activePath;
  for (const p of paths) docs.dropDoc(p);
  if (paths.includes(active)) {
    state.activePath = '';
    await openFile(active, { record: false });
  }
}

export function nextEditor(step) {
  if (!state.tabs.length) return;
  const i = state.tabs.indexOf(state.activePath);
  const next = state.tabs[(i + step + state.tabs.length) % state.tabs.length];
  openFile(next, { record: false });
}

export async function goBack() {
  recordCurrentStop();
  const stop = history.back();
  if (stop) await openFile(stop.path, { line: stop.line, record: false });
}

export async function goForward() {
  const stop = history.forward();
  if (stop) await openFile(stop.path, { line: stop.line, record: false });
}

export async function goToLastEdit() {
  if (!state.lastEdit) return toast('No edits yet.');
  await openFile(state.lastEdit.path, { line: state.lastEdit.line });
}

export async function goToLine() {
  const model = state.editor?.getModel();
  if (!state.activePath || !model) return toast('Open a file first.', { kind: 'warn' });
  const input = await promptDialog({ title: 'Go to Line/Column', message: `Line number, optionally followed by :column (1 – ${model.getLineCount()})`, value: '' });
  if (!input) return;
  const m = /^\s*(\d+)\s*(?::\s*(\d+))?\s*$/.exec(input);
  if (!m) return toast('Type a line number, optionally followed by a colon and a column.', { kind: 'warn' });
  recordCurrentStop();
  revealAt(Number(m[1]), m[2] ? Number(m[2]) : 1);
  history.record(state.activePath, cursorLine());
  state.editor.focus();
}

// --- automatic saving and the outside-change watcher ---

const autoSaves = new Map();
on('edit', ({ path, dirty }) => {
  if (!prefs.auto_save || !dirty) return;
  if (!autoSaves.has(path)) autoSaves.set(path, debounce(() => saveFile(path, { quiet: true }), 800));
  autoSaves.get(path)();
});
on('doc-dropped', (path) => {
  autoSaves.get(path)?.cancel();
  autoSaves.delete(path);
});

let askingAboutOutsideChange = false;
// Compares the active file's modification time with the known one (every 3 s).
export async function checkOutsideChange() {
  const path = state.activePath;
  const doc = docs.getDoc(path);
  if (!doc || document.hidden || saving.has(path) || askingAboutOutsideChange) return;
  const mtime = await docs.fetchMtime(path);
  if (mtime === null || docs.getDoc(path) !== doc || saving.has(path)) return;
  if (doc.watchMtime === null) {
    doc.watchMtime = mtime;
    return;
  }
  if (mtime <= doc.watchMtime) return;
  doc.watchMtime = mtime;
  if (!docs.isDirty(path)) {
    await docs.reloadDoc(path);
    toast(`${baseName(path)} changed on disk and was reloaded.`);
    return;
  }
  askingAboutOutsideChange = true;
  try {
    const reload = await confirmDialog({
      title: 'File changed on disk',
      message: `“${baseName(path)}” was changed on disk. Reload it and lose your unsaved edits?`,
      detail: path,
      okLabel: 'Reload',
      cancelLabel: 'Keep My Edits',
      danger: true,
    });
    if (reload) await docs.reloadDoc(path);
    // Kept edits: the user has seen the outside change, so a later save may overwrite it.
    else doc.baseMtime = mtime;
  } finally {
    askingAboutOutsideChange = false;
  }
}

window.addEventListener('beforeunload', (e) => {
  if (docs.dirtyPaths().length) {
    e.preventDefault();
    e.returnValue = '';
  }
});
