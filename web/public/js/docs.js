// Open documents: one editor model per workspace path, with the text last read from or
// written to disk and the modification times seen for it. Models carry opaque URIs and
// are looked up by path here, so a rename keeps the same model and its undo history.
import * as api from './api.js';
import { baseName } from './dom.js';
import { languageOf } from './languages.js';
import { state, emit } from './state.js';

let uriCounter = 0;
const pathByUri = new Map();
const loading = new Map(); // path -> promise of the doc

export const getDoc = (path) => state.docs.get(path);
export const pathOfModel = (model) => (model ? pathByUri.get(model.uri.toString()) ?? '' : '');

// Modification time of a file in milliseconds; null when it cannot be read.
export async function fetchMtime(path) {
  try {
    const res = await api.workspace.mtime(path);
    return typeof res?.mtime === 'number' ? res.mtime : null;
  } catch {
    return null;
  }
}

function createDoc(path, text) {
  const monaco = state.monaco;
  const uri = monaco.Uri.from({ scheme: 'kw', path: `/${++uriCounter}/${baseName(path) || 'untitled'}` });
  const model = monaco.editor.createModel(text, languageOf(path), uri);
  const doc = { path, model, saved: text, savedVersion: model.getAlternativeVersionId(), baseMtime: null, watchMtime: null, viewState: null, wasDirty: false };
  pathByUri.set(uri.toString(), path);
  model.onDidChangeContent((e) => onContentChanged(doc, e));
  state.docs.set(path, doc);
  return doc;
}

function onContentChanged(doc, e) {
  const line = e.changes?.[0]?.range?.startLineNumber ?? 1;
  state.lastEdit = { path: doc.path, line };
  const dirty = isDocDirty(doc);
  if (dirty !== doc.wasDirty) {
    doc.wasDirty = dirty;
    emit('dirty', doc.path);
  }
  if (!doc.silent) emit('edit', { path: doc.path, dirty });
}

function isDocDirty(doc) {
  const m = doc.model;
  if (m.isDisposed()) return false;
  if (m.getAlternativeVersionId() === doc.savedVersion) return false;
  // Typing the saved text back by hand leaves a new version with the old content.
  return m.getValueLength() !== doc.saved.length || m.getValue() !== doc.saved;
}

export const isDirty = (path) => {
  const doc = state.docs.get(path);
  return doc ? isDocDirty(doc) : false;
};

export const dirtyPaths = () => [...state.docs.values()].filter(isDocDirty).map((d) => d.path);

// The document of `path`, read from disk when it is not cached yet. Concurrent callers
// share one read.
export function loadDoc(path) {
  const cached = state.docs.get(path);
  if (cached) return Promise.resolve(cached);
  if (loading.has(path)) return loading.get(path);
  const p = (async () => {
    const [mtime, res] = await readWithMtime(path);
    const existing = state.docs.get(path);
    if (existing) return existing;
    const doc = createDoc(path, String(res?.content ?? ''));
    doc.baseMtime = mtime;
    doc.watchMtime = mtime;
    return doc;
  })().finally(() => loading.delete(path));
  loading.set(path, p);
  return p;
}

// A document for a file that is known to be empty on disk (just created).
export function adoptEmptyDoc(path, mtime) {
  const doc = state.docs.get(path) ?? createDoc(path, '');
  doc.baseMtime = mtime;
  doc.watchMtime = mtime;
  return doc;
}

// Records `text` as what is on disk now. `version` is the model version the text was
// taken at: edits typed while a save was in flight keep the buffer dirty.
export function markSaved(path, text, version, mtime) {
  const doc = state.docs.get(path);
  if (!doc) return;
  doc.saved = text;
  doc.savedVersion = version ?? doc.model.getAlternativeVersionId();
  if (mtime !== undefined) {
    doc.baseMtime = mtime;
    doc.watchMtime = mtime;
  }
  const dirty = isDocDirty(doc);
  if (dirty !== doc.wasDirty) doc.wasDirty = dirty;
  emit('dirty', path);
}

// Replaces the buffer with `text` from disk as one undoable edit, so reverting or
// reloading can itself be undone.
export function replaceFromDisk(path, text, mtime) {
  const doc = state.docs.get(path);
  if (!doc) return;
  const model = doc.model;
  if (model.getValue() !== text) {
    doc.silent = true;
    try {
      model.pushStackElement();
      model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
      model.pushStackElement();
    } finally {
      doc.silent = false;
    }
  }
  markSaved(path, text, model.getAlternativeVersionId(), mtime);
  emit('reloaded', path);
}

// The time is taken before the content: a write landing between the two then shows up
// later as an outside change, never as a silent overwrite.
async function readWithMtime(path) {
  const mtime = await fetchMtime(path);
  return [mtime, await api.workspace.read(path)];
}

export async function reloadDoc(path) {
  const [mtime, res] = await readWithMtime(path);
  replaceFromDisk(path, String(res?.content ?? ''), mtime);
}

export function dropDoc(path) {
  const doc = state.docs.get(path);
  if (!doc) return;
  state.docs.delete(path);
  pathByUri.delete(doc.model.uri.toString());
  emit('doc-dropped', path);
  doc.model.dispose();
}

export function dropAllDocs() {
  for (const path of [...state.docs.keys()]) dropDoc(path);
}

// Moves the document of `from` (and of every path below it, for a folder) to the new path,
// keeping models and undo history.
export function moveDocs(from, to) {
  for (const [path, doc] of [...state.docs.entries()]) {
    let next = null;
    if (path === from) next = to;
    else if (path.startsWith(`${from}/`)) next = to + path.slice(from.length);
    if (next === null) continue;
    state.docs.delete(path);
    doc.path = next;
    state.docs.set(next, doc);
    pathByUri.set(doc.model.uri.toString(), next);
    state.monaco.editor.setModelLanguage(doc.model, languageOf(next));
  }
}
