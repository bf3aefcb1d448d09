// The Source Control panel: branch with ahead/behind, staged, changed and untracked files,
// staging, commits and branches through the coordinator's git endpoints; plus the diff
// hunks of the active file for Next/Previous Change.
import * as api from '../api.js';
import { h, $, baseName, debounce, setChildren } from '../dom.js';
import { confirmDialog, contextMenu, promptDialog, toast, toastError } from '../dialogs.js';
import * as docs from '../docs.js';
import { revealAt } from '../files.js';
import { state, on, emit, folderOpen } from '../state.js';
import { showDiff } from './diffview.js';


export async function refreshGit() {
  if (!folderOpen()) {
    state.git = null;
    emit('git');
    return render();
  }
  const root = state.workspace.root;
  try {
    const res = await api.git.status();
    if (state.workspace.root !== root) return undefined;
    state.git = res;
    state.gitError = '';
  } catch (err) {
    state.git = null;
    state.gitError = err.message;
  }
  emit('git');
  return render();
}

const scheduleRefresh = debounce(refreshGit, 300);

async function run(action, label) {
  try {
    await action();
    return true;
  } catch (err) {
    toastError(`${label}: `, err);
    return false;
  } finally {
    refreshGit();
  }
}

const stage = (paths) => run(() => api.git.stage(paths), 'Stage failed');

// Discarding cannot be undone: it asks first. A tracked file gets its staged (or committed)
// text back; an untracked one is deleted.
async function discard(files) {
  if (!files.length) return false;
  const untracked = files.filter((f) => f.untracked);
  const tracked = files.filter((f) => !f.untracked);
  const one = files.length === 1 ? files[0].path.replace(/\/$/, '') : '';
  const ok = await confirmDialog({
    title: 'Discard Changes',
    message: one
      ? untracked.length
        ? `Delete the untracked “${baseName(one)}”? This cannot be undone.`
        : `Discard the changes to “${baseName(one)}”? This cannot be undone.`
      : `Discard the changes to ${files.length} files${untracked.length ? ` (deleting ${untracked.length} untracked)` : ''}? This cannot be undone.`,
    detail: one || undefined,
    okLabel: untracked.length && !tracked.length ? 'Delete' : 'Discard',
    danger: true,
  });
  if (!ok) return false;
  const done = await run(async () => {
    if (tracked.length) await api.git.discard(tracked.map((f) => f.path));
    for (const f of untracked) await api.workspace.remove(f.path.replace(/\/$/, ''));
  }, 'Discard failed');
  const paths = files.map((f) => f.path.replace(/\/$/, ''));
  await reloadDiscarded(paths);
  for (const p of paths) emit('tree-changed', p);
  return done;
}

// Open buffers of discarded files show the disk again (unsaved edits in them are dropped
// too: the user asked for the file's change to go).
async function reloadDiscarded(paths) {
  for (const p of paths) {
    if (!docs.getDoc(p)) continue;
    try {
      await docs.reloadDoc(p);
    } catch {
      // deleted: the tab stays with its text until closed
    }
  }
}
const unstage = (paths) => run(() => api.git.unstage(paths), 'Unstage failed');

async function openDiff(file, staged) {
  const path = file.path.replace(/\/$/, '');
  if (file.untracked && file.path.endsWith('/')) return toast('An untracked folder: stage it, or open its files from the explorer.');
  try {
    const res = file.untracked ? { diff: '' } : await api.git.diff(path, staged);
    await showDiff({ path, staged, diff: res?.diff ?? '', untracked: Boolean(file.untracked) });
  } catch (err) {
    toastError(`Could not load the diff of ${file.path}: `, err);
  }
}

async function commit() {
  const message = commitBox.message.value.trim();
  if (!message) return toast('Type a commit message first.', { kind: 'warn' });
  try {
    const res = await api.git.commit(message);
    commitBox.message.value = '';
    const first = String(res?.output ?? '').split('\n')[0];
    toast(first ? `Committed: ${first}` : 'Committed.', { kind: 'success' });
  } catch (err) {
    toastError('Commit failed: ', err);
  }
  return refreshGit();
}

// Open files that the checkout changed on disk follow it, unless they hold unsaved edits.
async function reloadCleanDocs() {
  for (const path of [...state.docs.keys()]) {
    if (docs.isDirty(path)) continue;
    try {
      await docs.reloadDoc(path);
    } catch {
      // gone on this branch; its tab shows the old text until closed
    }
  }
}

export async function switchBranch(name) {
  const current = state.git?.status?.branch;
  if (!name || name === current) return;
  const ok = await confirmDialog({
    title: 'Switch branch?',
    message: `Switch to “${name}”? The files in the working folder change to that branch's versions.`,
    okLabel: 'Switch',
  });
  if (!ok) return;
  if (await run(() => api.git.switchTo(name), 'Switch failed')) {
    toast(`Switched to ${name}.`, { kind: 'success' });
    await reloadCleanDocs();
    emit('branch-switched', name);
  }
}

export async function newBranch() {
  const name = (await promptDialog({ title: 'New Branch', message: 'Name of the new branch (created from the current one and checked out)', okLabel: 'Create' }))?.trim();
  if (!name) return;
  if (await run(() => api.git.createBranch(name), 'Create branch failed')) toast(`Created and switched to ${name}.`, { kind: 'success' });
}

export async function branchMenu(anchor) {
  if (!state.git?.in_repo) return toast('This folder is not a git repository.', { kind: 'warn' });
  let branches;
  try {
    branches = api.list((await api.git.branches())?.branches);
  } catch (err) {
    return toastError('Could not list branches: ', err);
  }
  const current = state.git?.status?.branch;
  const rect = anchor?.getBoundingClientRect?.() ?? { left: innerWidth / 3, bottom: 80 };
  contextMenu(rect.left, rect.bottom + 2, [
    ...branches.map((b) => ({ label: b, checked: b === current, run: () => switchBranch(b) })),
    'sep',
    { label: 'New Branch…', run: newBranch },
  ]);
  return undefined;
}

function fileRow(file, { code, staged, action, canDiscard }) {
  const codeClass = code === '?' ? 'Q' : code;
  // git names an untracked folder with a trailing slash.
  const shown = file.path.replace(/\/$/, '');
  const name = baseName(shown);
  const dir = shown.slice(0, shown.length - name.length);
  return h(
    'div',
    { class: 'scm-file', title: file.orig_path ? `${file.orig_path} → ${file.path}` : file.path, onclick: () => openDiff(file, staged) },
    h('span', { class: `code code-${codeClass}` }, code),
    h('span', { class: 'name' }, name, file.path.endsWith('/') ? '/' : '', ' ', h('span', { class: 'muted' }, file.orig_path ? `from ${file.orig_path}` : dir)),
    canDiscard
      ? h('button', { class: 'btn btn-small scm-discard', title: file.untracked ? 'Delete this untracked file' : 'Discard Changes', 'aria-label': `Discard changes to ${name}`, onclick: (e) => (e.stopPropagation(), discard([file])) }, '↺')
      : null,
    h('button', { class: 'btn btn-small', onclick: (e) => (e.stopPropagation(), action.run([file.path])) }, action.label),
  );
}

function group(id, title, files, opts, bulk) {
  if (!files.length) return null;
  return h(
    'div',
    { class: 'scm-group', dataset: { group: id } },
    h('div', { class: 'scm-group-title' }, h('span', {}, `${title} (${files.length})`), h('button', { class: 'btn btn-small', onclick: () => bulk.run(files.map((f) => f.path)) }, bulk.label)),
    files.map((f) => fileRow(f, { ...opts(f) })),
  );
}

// The commit box is built once, so a refresh while typing never takes the focus away.
const commitBox = {
  branch: null,
  message: null,
  button: null,
  lists: null,
  frame: null,
};

function buildCommitBox() {
  commitBox.branch = h('button', { class: 'btn', title: 'Switch branch', onclick: (e) => branchMenu(e.currentTarget) });
  commitBox.message = h('textarea', { class: 'input', rows: '3', placeholder: 'Commit message', 'aria-label': 'Commit message' });
  commitBox.message.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) commit();
  });
  commitBox.button = h('button', { class: 'btn btn-primary', onclick: commit }, 'Commit');
  commitBox.lists = h('div', { class: 'scm-lists' });
  commitBox.frame = h('div', { class: 'scm-frame' }, h('div', { class: 'scm-branch' }, commitBox.branch), commitBox.message, commitBox.button, commitBox.lists);
}

function render() {
  const body = $('#scm-body');
  const badge = $('#scm-badge');
  const status = state.git?.in_repo ? state.git.status : null;
  const files = api.list(status?.files);
  badge.hidden = !files.length;
  badge.textContent = String(files.length);
  const notice = (text, cls = 'empty-note') => body.replaceChildren(h('div', { class: cls }, text));
  if (!folderOpen()) return notice('Open a folder to use source control.');
  if (state.gitError) return notice(state.gitError, 'error-note');
  if (!state.git) return notice('Loading…');
  if (!state.git.in_repo) return notice('This folder is not a git repository. Run git init in a terminal to start tracking changes.');

  const staged = files.filter((f) => f.staged);
  const changed = files.filter((f) => f.unstaged && !f.untracked);
  const untracked = files.filter((f) => f.untracked);
  setChildren(
    commitBox.branch,
    h('span', {}, `⎇ ${status.branch || '(unknown)'}`),
    status.ahead || status.behind ? h('span', { class: 'scm-ab' }, `↑${status.ahead} ↓${status.behind}`) : null,
  );
  commitBox.message.placeholder = `Message (commit on ${status.branch})`;
  commitBox.button.disabled = staged.length === 0;
  commitBox.button.title = staged.length ? 'Commit the staged changes' : 'Stage changes to commit them';
  setChildren(
    commitBox.lists,
    [
      group('staged', 'Staged Changes', staged, (f) => ({ code: f.index_code, staged: true, action: { label: 'Unstage', run: unstage } }), { label: 'Unstage All', run: unstage }),
      group('changes', 'Changes', changed, (f) => ({ code: f.work_code, staged: false, canDiscard: true, action: { label: 'Stage', run: stage } }), { label: 'Stage All', run: stage }),
      group('untracked', 'Untracked Files', untracked, () => ({ code: '?', staged: false, canDiscard: true, action: { label: 'Stage', run: stage } }), { label: 'Stage All', run: stage }),
      files.length ? null : h('div', { class: 'empty-note' }, 'No changes. The working tree matches the last commit.'),
    ],
  );
  if (commitBox.frame.parentElement !== body) body.replaceChildren(commitBox.frame);
  return undefined;
}

// --- diff hunks of the active file ---

const HUNK = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

export async function refreshHunks() {
  const path = state.activePath;
  state.hunkStarts = [];
  if (!path || !state.git?.in_repo) return;
  try {
    const res = await api.git.diff(path, false);
    if (state.activePath !== path) return;
    state.hunkStarts = String(res?.diff ?? '')
      .split('\n')
      .map((line) => HUNK.exec(line))
      .filter(Boolean)
      .map((m) => Number(m[1]));
  } catch {
    // an enhancement: no hunks
  }
}

export function gotoChange(step) {
  const starts = state.hunkStarts;
  if (!starts.length) return toast('No changes in this file.');
  const line = state.editor?.getPosition()?.lineNumber ?? 1;
  const target = step > 0 ? starts.find((s) => s > line) ?? starts[0] : [...starts].reverse().find((s) => s < line) ?? starts[starts.length - 1];
  revealAt(target, 1);
  state.editor?.focus();
  return undefined;
}

export function initSCM() {
  buildCommitBox();
  on('panel', (name) => name === 'scm' && refreshGit());
  on('saved', () => {
    scheduleRefresh();
    refreshHunks();
  });
  on('active', () => refreshHunks());
  on('workspace-reset', () => {
    commitBox.message.value = '';
    render();
  });
  on('folder-loaded', () => refreshGit().then(refreshHunks));
  window.addEventListener('focus', () => folderOpen() && scheduleRefresh());
  render();
}
