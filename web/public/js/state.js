// The page's shared state and a small event bus. State lives in memory only; what must
// survive a reload is kept by the coordinator (open folder, preferences, session).

export const state = {
  // WorkspaceInfo and the recent/trusted lists
  workspace: { enabled: false, root: '', trusted: false, has_rules: false, global_rules_active: false, project_rules_file: '', project_rules_note: '' },
  recent: [],
  trustedList: [],
  // workspace paths of the open folder, for Quick Open
  files: [],
  // open tabs in the order they were opened; pinned ones are shown first
  tabs: [],
  pinned: new Set(),
  activePath: '',
  // path -> { model, saved, savedVersion, baseMtime, watchMtime }
  docs: new Map(),
  lastEdit: null, // { path, line }
  applyMode: 'propose',
  // the editor and the Monaco namespace, once loaded
  editor: null,
  monaco: null,
  // latest diagnostics of every file: path -> [Diagnostic]
  diagnostics: {},
  // start lines of the active file's unstaged diff hunks
  hunkStarts: [],
  // the active Go file's document symbols
  symbols: [],
  git: null, // { in_repo, status }
};

const listeners = new Map();

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event)?.delete(fn);
}

export function emit(event, payload) {
  for (const fn of listeners.get(event) ?? []) {
    try {
      fn(payload);
    } catch (err) {
      console.error(`listener for ${event} failed`, err);
    }
  }
}

export const folderOpen = () => Boolean(state.workspace.enabled && state.workspace.root);

// Resolves once the editor exists; file opening waits for it, since models need Monaco.
let markEditorReady;
export const editorReady = new Promise((resolve) => {
  markEditorReady = resolve;
});
export const setEditorReady = () => markEditorReady();
