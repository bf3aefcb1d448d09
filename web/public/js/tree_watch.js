// Changes to the folder made outside the editor (the agent's edits, a replace across files,
// a command in the terminal) show without a reload: every few seconds, while the page is
// visible, the folder's git status and top-level listing are compared with the last ones,
// and on a difference the explorer, source control, the file list and the rules state are
// read again. The page's own changes announce themselves at once through 'tree-changed'.
import * as api from './api.js';
import { debounce } from './dom.js';
import { refreshTree } from './explorer.js';
import { refreshGit } from './panels/scm.js';
import { startGuardedPoll } from './poll.js';
import { emit, on, state, folderOpen } from './state.js';
import { applyWorkspaceInfo } from './workspace.js';

const WATCH_MS = 2500;
let lastSignature = '';

async function signature() {
  const [status, top] = await Promise.all([
    api.git.status().catch((err) => ({ error: err.message })),
    api.workspace.tree('').catch((err) => ({ error: err.message })),
  ]);
  const names = api.list(top?.entries).map((e) => `${e.is_dir ? 'd' : 'f'}:${e.name}`);
  return JSON.stringify([status?.in_repo ? status.status : status?.error ?? '', names, top?.error ?? '']);
}

// Everything that shows the tree, read again.
async function refreshAll() {
  const root = state.workspace.root;
  await Promise.all([
    refreshTree(),
    refreshGit(),
    api.workspace
      .files()
      .then((files) => {
        if (state.workspace.root === root) state.files = api.list(files);
      })
      .catch(() => {}),
    api.workspace
      .info()
      .then((info) => state.workspace.root === root && applyWorkspaceInfo(info))
      .catch(() => {}),
  ]);
  emit('outside-change');
}

async function check() {
  if (!folderOpen() || document.hidden) return;
  const root = state.workspace.root;
  const now = await signature();
  if (state.workspace.root !== root) return;
  // The first check after a folder opens refreshes too: a change made between the folder's
  // first reads and this check would otherwise be taken into the signature unseen.
  const changed = now !== lastSignature;
  lastSignature = now;
  if (changed) await refreshAll();
}

// The page's own changes: git status and the rules state follow at once (the explorer
// already shows the path). The signature is taken before the refresh: a change made while
// it runs is then one the next check sees, not one folded into the signature unseen.
const afterOwnChange = debounce(async () => {
  const root = state.workspace.root;
  if (!folderOpen()) return;
  lastSignature = await signature().catch(() => '');
  await refreshGit();
  try {
    const info = await api.workspace.info();
    if (state.workspace.root === root) applyWorkspaceInfo(info);
  } catch {
    // the next check tries again
  }
}, 300);

// Saving one of these files turns project rules on or off.
const RULES_FILES = new Set(['.kilnworth/rules.md', '.kilnworth/rules', '.cursorrules']);

export function initTreeWatch() {
  on('tree-changed', afterOwnChange);
  // Source control follows saves by itself; the rules state needs telling.
  on('saved', (path) => RULES_FILES.has(typeof path === 'string' ? path : path?.path) && afterOwnChange());
  on('workspace-reset', () => {
    lastSignature = '';
  });
  startGuardedPoll('folder changes', check, WATCH_MS);
}
