// Language features through the coordinator's language servers (gopls, clangd, the
// TypeScript server, pyright, rust-analyzer; the coordinator picks the one of the file's
// language): document sync, hover, definitions, references, quick fixes, rename, symbols,
// formatting, organize imports and diagnostics. Every failure is silent except those of
// rename and organize imports.
import { confirmDialog, promptDialog, toast, toastError } from '../dialogs.js';
import { debounce } from '../dom.js';
import * as docs from '../docs.js';
import { filesRewritten, openFile, recordCurrentStop, revealAt, saveFile, history } from '../files.js';
import { isServedPath, SERVED_EDITOR_LANGUAGES, serverFor, serverLanguageOf } from '../languages.js';
import { pickFromList } from '../palette.js';
import { startGuardedPoll } from '../poll.js';
import { state, on, emit, folderOpen } from '../state.js';
import { lsp, probe } from './client.js';

const CHANGE_DELAY_MS = 500;
// The server entry of `path`'s language (running or not) in the status polled with the
// diagnostics, or null.
const serverOf = (path) => serverFor(state.lspServers, path);
// Whether the server's answers are the ones to use for `path`: gopls's always (as ever), the
// others' while they run, so the editor's own formatter and outline stay until then.
const servedNow = (path) => serverLanguageOf(path) === 'go' || serverOf(path)?.state === 'running';
// Markers carry the name of the server that made them (gopls for Go files, as always).
const ownerOf = (path) => serverOf(path)?.name ?? (serverLanguageOf(path) === 'go' || !serverLanguageOf(path) ? 'gopls' : 'lsp');
const owners = new Map(); // model -> owner of the markers set on it
const announced = new Set(); // paths the server has been sent with open
const pendingChanges = new Map(); // path -> debounced change

const toWire = (pos) => ({ line: pos.lineNumber - 1, character: pos.column - 1 });
const rangeOf = (monaco, sl, sc, el, ec) => new monaco.Range(sl + 1, sc + 1, el + 1, ec + 1);
const quiet = (promise) => promise.catch(() => null);

function activeGoModel(model) {
  const path = docs.pathOfModel(model);
  return path && isServedPath(path) ? path : '';
}

// --- document sync ---

// Resolves true once the server has the document. Until the server has started (it comes
// up in the background after a folder opens) the open is refused and tried again later.
async function announce(path) {
  const doc = docs.getDoc(path);
  if (!doc || !isServedPath(path)) return false;
  const res = await quiet(lsp.open(path, doc.model.getValue()));
  if (res?.ok && docs.getDoc(path) === doc) announced.add(path);
  return announced.has(path);
}

async function sendChange(path) {
  pendingChanges.get(path)?.cancel();
  const doc = docs.getDoc(path);
  if (!doc) return;
  if (!announced.has(path)) return announce(path);
  await quiet(lsp.change(path, doc.model.getValue()));
}

function scheduleChange(path) {
  if (!pendingChanges.has(path)) pendingChanges.set(path, debounce(() => sendChange(path).then(() => refreshSymbols(path)), CHANGE_DELAY_MS));
  pendingChanges.get(path)();
}

// --- symbols ---

async function refreshSymbols(path = state.activePath) {
  if (!isServedPath(path)) {
    state.symbols = [];
    emit('symbols');
    return;
  }
  const res = await quiet(lsp.symbols(path));
  if (state.activePath !== path) return;
  state.symbols = Array.isArray(res?.symbols) ? res.symbols : [];
  emit('symbols');
}

// --- diagnostics ---

function severityToMonaco(monaco, severity) {
  const S = monaco.MarkerSeverity;
  return { 1: S.Error, 2: S.Warning, 3: S.Info, 4: S.Hint }[severity] ?? S.Error;
}

function severityToWire(monaco, severity) {
  const S = monaco.MarkerSeverity;
  return { [S.Error]: 1, [S.Warning]: 2, [S.Info]: 3, [S.Hint]: 4 }[severity] ?? 1;
}

let markedModel = null;
function applyMarkers() {
  const monaco = state.monaco;
  const model = state.editor?.getModel();
  if (markedModel && markedModel !== model && !markedModel.isDisposed()) monaco.editor.setModelMarkers(markedModel, owners.get(markedModel) ?? 'gopls', []);
  markedModel = model;
  if (!model) return;
  const owner = ownerOf(state.activePath);
  const previous = owners.get(model);
  if (previous && previous !== owner) monaco.editor.setModelMarkers(model, previous, []);
  owners.set(model, owner);
  const list = isServedPath(state.activePath) ? state.diagnostics[state.activePath] ?? [] : [];
  monaco.editor.setModelMarkers(
    model,
    owner,
    list.map((d) => ({
      severity: severityToMonaco(monaco, d.severity),
      message: d.message,
      source: owner,
      startLineNumber: d.line + 1,
      startColumn: d.character + 1,
      endLineNumber: d.end_line + 1,
      endColumn: d.end_character + 1,
    })),
  );
}

async function pollDiagnostics() {
  if (!folderOpen()) return;
  const active = state.activePath;
  if (isServedPath(active) && docs.getDoc(active) && !announced.has(active) && (await announce(active))) refreshSymbols(active);
  const [res, status] = await Promise.all([lsp.diagnostics(), quiet(lsp.status())]);
  state.diagnostics = res?.files && typeof res.files === 'object' ? res.files : {};
  state.lspServers = Array.isArray(status?.servers) ? status.servers : [];
  deferEditorTypeScript();
  applyMarkers();
  emit('diagnostics');
  emit('lsp-servers');
}

// While the TypeScript server runs, the editor's own TypeScript service stops answering what
// the server answers, so hovers, markers and outlines are not shown twice.
let editorTypeScriptDeferred = false;
function deferEditorTypeScript() {
  const ts = state.monaco?.typescript ?? state.monaco?.languages?.typescript;
  if (!ts?.typescriptDefaults?.setModeConfiguration) return;
  const served = state.lspServers.some((s) => s.state === 'running' && s.languages?.includes('typescript'));
  if (served === editorTypeScriptDeferred) return;
  editorTypeScriptDeferred = served;
  const own = !served;
  const mode = {
    completionItems: true,
    hovers: own,
    documentSymbols: own,
    definitions: own,
    references: own,
    documentHighlights: true,
    rename: own,
    diagnostics: own,
    documentRangeFormattingEdits: own,
    signatureHelp: true,
    onTypeFormattingEdits: true,
    codeActions: own,
    inlayHints: own,
  };
  ts.typescriptDefaults.setModeConfiguration(mode);
  ts.javascriptDefaults.setModeConfiguration(mode);
}

// --- edits from the server ---

function applyToEditor(path, edits) {
  const monaco = state.monaco;
  const doc = docs.getDoc(path);
  if (!doc || !edits?.length) return false;
  const ops = edits.map((e) => ({ range: rangeOf(monaco, e.start_line, e.start_character, e.end_line, e.end_character), text: e.new_text ?? '' }));
  if (state.editor.getModel() === doc.model) {
    state.editor.pushUndoStop();
    state.editor.executeEdits('lsp', ops);
    state.editor.pushUndoStop();
  } else {
    doc.model.pushEditOperations([], ops, () => null);
  }
  return true;
}

// Format and organize imports first send the current text at once, then apply what comes back.
export async function formatDocument() {
  const path = state.activePath;
  if (!path) return;
  if (!isServedPath(path) || !servedNow(path)) {
    await state.editor?.getAction('editor.action.formatDocument')?.run();
    return;
  }
  await sendChange(path);
  const res = await quiet(lsp.format(path));
  if (state.activePath === path) applyToEditor(path, res?.edits);
}

export async function organizeImports() {
  const path = state.activePath;
  if (!path || !isServedPath(path) || !docs.getDoc(path)) return toast('Organize Imports needs an open source file.', { kind: 'warn' });
  await sendChange(path);
  let res;
  try {
    res = await lsp.organizeImports(path);
  } catch (err) {
    return toastError('Organize Imports failed: ', err);
  }
  if (res?.error) return toastError('Organize Imports failed: ', res.error);
  if (!res?.edits?.length) return toast('Imports already organized.');
  applyToEditor(path, res.edits);
  return undefined;
}

// --- rename ---

export async function renameSymbol() {
  const path = state.activePath;
  const model = state.editor?.getModel();
  if (!path || !isServedPath(path) || !model) return;
  const pos = state.editor.getPosition();
  const word = model.getWordAtPosition(pos)?.word ?? '';
  const newName = (await promptDialog({ title: 'Rename Symbol', message: word ? `New name for “${word}”` : 'New name', value: word, okLabel: 'Preview' }))?.trim();
  if (!newName || newName === word) return;
  await sendChange(path);
  let preview;
  try {
    preview = await lsp.renamePreview(path, toWire(pos), newName);
  } catch (err) {
    return toastError('Rename failed: ', err);
  }
  if (preview?.error) return toastError('Rename failed: ', preview.error);
  const files = Array.isArray(preview?.files) ? preview.files : [];
  if (!files.length) return toast('Nothing to rename here.', { kind: 'warn' });
  // The server rewrites the files on disk, so unsaved edits in them must be saved first.
  const dirty = files.map((f) => f.path).filter((p) => docs.isDirty(p));
  const ok = await confirmDialog({
    title: `Rename to “${newName}”?`,
    message: `${files.reduce((n, f) => n + (f.edits?.length ?? 0), 0)} edits in ${files.length} file${files.length > 1 ? 's' : ''}. The files are written directly.${dirty.length ? ' Unsaved files are saved first.' : ''}`,
    items: files.map((f) => `${f.path} (${f.edits?.length ?? 0})`),
    okLabel: 'Rename',
  });
  if (!ok) return;
  for (const p of dirty) if (!(await saveFile(p, { quiet: true, format: false }))) return toast(`Rename cancelled: ${p} could not be saved.`, { kind: 'error' });
  let res;
  try {
    res = await lsp.renameApply(path, toWire(pos), newName);
  } catch (err) {
    return toastError('Rename failed: ', err);
  }
  const written = Array.isArray(res?.written) ? res.written : [];
  await filesRewritten(written);
  if (res?.error) toastError('Rename stopped: ', res.error);
  else toast(`Renamed in ${written.length} file${written.length > 1 ? 's' : ''}.`, { kind: 'success' });
}

// --- outline ---

export async function goToSymbol() {
  const path = state.activePath;
  if (!path) return toast('Open a file first.', { kind: 'warn' });
  if (!isServedPath(path) || !servedNow(path)) {
    state.editor?.focus();
    return state.editor?.getAction('editor.action.quickOutline')?.run();
  }
  await refreshSymbols(path);
  const items = state.symbols.map((s) => ({ label: s.name, detail: s.container_name ?? '', hint: `:${s.line + 1}`, symbol: s }));
  const choice = await pickFromList({ placeholder: 'Go to symbol in editor', items, text: (i) => (i.detail ? `${i.detail}.${i.label}` : i.label), emptyText: 'No symbols' });
  if (!choice) return undefined;
  recordCurrentStop();
  revealAt(choice.symbol.selection_line + 1, choice.symbol.selection_character + 1);
  history.record(path, choice.symbol.selection_line + 1);
  state.editor.focus();
  return undefined;
}

// --- editor providers ---

// A location in another file gets that file's model (loaded if needed), so the editor can
// show and open it.
async function toMonacoLocation(loc) {
  if (!loc?.path) return null;
  const doc = loc.path === state.activePath ? docs.getDoc(loc.path) : await docs.loadDoc(loc.path).catch(() => null);
  if (!doc) return null;
  const p = { lineNumber: loc.line + 1, column: loc.character + 1 };
  return { uri: doc.model.uri, range: new state.monaco.Range(p.lineNumber, p.column, p.lineNumber, p.column) };
}

function singleLocationProvider(call) {
  return {
    async provideDefinition(model, position) {
      return provideSingle(call, model, position);
    },
    async provideDeclaration(model, position) {
      return provideSingle(call, model, position);
    },
    async provideTypeDefinition(model, position) {
      return provideSingle(call, model, position);
    },
  };
}

async function provideSingle(call, model, position) {
  const path = activeGoModel(model);
  if (!path) return null;
  const res = await quiet(call(path, toWire(position)));
  return res?.path ? toMonacoLocation(res) : null;
}

function registerProviders(monaco) {
  for (const language of SERVED_EDITOR_LANGUAGES) registerProvidersFor(monaco, language);
  registerOpener(monaco);
}

function registerProvidersFor(monaco, language) {
  const L = monaco.languages;
  L.registerHoverProvider(language, {
    async provideHover(model, position) {
      const path = activeGoModel(model);
      if (!path) return null;
      const res = await quiet(lsp.hover(path, toWire(position)));
      return res?.contents ? { contents: [{ value: res.contents }] } : null;
    },
  });
  L.registerDefinitionProvider(language, singleLocationProvider(lsp.definition));
  L.registerDeclarationProvider(language, singleLocationProvider(lsp.declaration));
  L.registerTypeDefinitionProvider(language, singleLocationProvider(lsp.typeDefinition));
  L.registerReferenceProvider(language, {
    async provideReferences(model, position, context) {
      const path = activeGoModel(model);
      if (!path) return [];
      const res = await quiet(lsp.references(path, toWire(position), context?.includeDeclaration !== false));
      const refs = Array.isArray(res?.references) ? res.references : [];
      const out = [];
      for (const loc of refs.slice(0, 200)) {
        const l = await toMonacoLocation(loc);
        if (l) out.push(l);
      }
      return out;
    },
  });
  L.registerDocumentSymbolProvider(language, {
    async provideDocumentSymbols(model) {
      const path = activeGoModel(model);
      if (!path) return [];
      const res = await quiet(lsp.symbols(path));
      return (Array.isArray(res?.symbols) ? res.symbols : []).map((s) => ({
        name: s.name,
        detail: '',
        kind: Math.max(0, (s.kind ?? 1) - 1),
        containerName: s.container_name,
        tags: [],
        range: rangeOf(monaco, s.line, s.character, s.end_line, s.end_character),
        selectionRange: rangeOf(monaco, s.selection_line, s.selection_character, s.selection_line, s.selection_character),
      }));
    },
  });
  L.registerCodeActionProvider(language, {
    async provideCodeActions(model, range, context) {
      const path = activeGoModel(model);
      if (!path) return { actions: [], dispose() {} };
      const diagnostics = (context.markers ?? []).map((m) => ({
        line: m.startLineNumber - 1,
        character: m.startColumn - 1,
        end_line: m.endLineNumber - 1,
        end_character: m.endColumn - 1,
        severity: severityToWire(monaco, m.severity),
        message: m.message,
      }));
      const res = await quiet(
        lsp.codeActions({
          path,
          start_line: range.startLineNumber - 1,
          start_character: range.startColumn - 1,
          end_line: range.endLineNumber - 1,
          end_character: range.endColumn - 1,
          diagnostics,
        }),
      );
      // Quick fixes touch the active file only.
      const actions = (Array.isArray(res?.actions) ? res.actions : [])
        .map((a) => ({ title: a.title, edits: (a.edits ?? []).filter((fe) => fe.path === path).flatMap((fe) => fe.edits ?? []) }))
        .filter((a) => a.edits.length)
        .map((a) => ({
          title: a.title,
          kind: 'quickfix',
          edit: {
            edits: a.edits.map((e) => ({
              resource: model.uri,
              textEdit: { range: rangeOf(monaco, e.start_line, e.start_character, e.end_line, e.end_character), text: e.new_text ?? '' },
              versionId: undefined,
            })),
          },
        }));
      return { actions, dispose() {} };
    },
  });
}

function registerOpener(monaco) {
  // Going to a symbol in another file opens that file in a tab, with a navigation stop.
  monaco.editor.registerEditorOpener({
    openCodeEditor(source, resource, selectionOrPosition) {
      const path = docs.pathOfModel(state.monaco.editor.getModel(resource));
      if (!path) return false;
      const p = selectionOrPosition ?? {};
      openFile(path, { line: p.startLineNumber ?? p.lineNumber ?? 1, column: p.startColumn ?? p.column ?? 1 });
      return true;
    },
  });
}

// Sets up the language features when the coordinator serves the language-server endpoints.
export async function initGoFeatures(monaco) {
  if (!(await probe())) return false;
  registerProviders(monaco);
  on('active', (path) => {
    applyMarkers();
    emit('diagnostics');
    if (!isServedPath(path)) {
      state.symbols = [];
      emit('symbols');
      return;
    }
    (announced.has(path) ? Promise.resolve() : announce(path)).then(() => refreshSymbols(path));
  });
  on('edit', ({ path }) => isServedPath(path) && scheduleChange(path));
  on('reloaded', (path) => isServedPath(path) && announced.has(path) && sendChange(path));
  on('saved', (path) => isServedPath(path) && path === state.activePath && refreshSymbols(path));
  on('doc-dropped', (path) => {
    announced.delete(path);
    pendingChanges.get(path)?.cancel();
    pendingChanges.delete(path);
  });
  // A folder switch or trust change restarts the server, which forgets open documents.
  on('workspace', () => announced.clear());
  on('workspace-reset', () => {
    state.diagnostics = {};
    emit('diagnostics');
  });
  startGuardedPoll('diagnostics', pollDiagnostics, 2000);
  if (isServedPath(state.activePath)) announce(state.activePath).then(() => refreshSymbols());
  return true;
}
