// The open folder: start-up loading, opening (with the trust question), closing, trusting,
// and the one reset that every switch goes through.
import * as api from './api.js';
import { h, $, baseName } from './dom.js';
import { choiceDialog, confirmDialog, toast, toastError } from './dialogs.js';
import * as docs from './docs.js';
import { loadRoot } from './explorer.js';
import { history, showEmptyBuffer } from './files.js';
import { pickFolder } from './host.js';
import { pickFromList } from './palette.js';
import { forgetSession, loadFolderSession } from './session.js';
import { state, emit, folderOpen, editorReady } from './state.js';

export async function refreshRecent() {
  try {
    const res = await api.workspace.recent();
    state.recent = api.list(res?.recent);
    state.trustedList = api.list(res?.trusted);
  } catch (err) {
    console.warn('recent folders unavailable:', err.message);
  }
  renderEmptyState();
}

export function applyWorkspaceInfo(info) {
  state.workspace = {
    enabled: Boolean(info?.enabled),
    root: info?.root ?? '',
    trusted: Boolean(info?.trusted),
    has_rules: Boolean(info?.has_rules),
    global_rules_active: Boolean(info?.global_rules_active),
    project_rules_file: info?.project_rules_file ?? '',
    project_rules_note: info?.project_rules_note ?? '',
  };
  if (Array.isArray(info?.recent)) state.recent = info.recent;
  const open = folderOpen();
  const name = $('#folder-name');
  name.textContent = open ? baseName(state.workspace.root) : 'no folder open';
  name.title = open ? state.workspace.root : 'Open a folder to start';
  name.classList.toggle('muted', !open);
  $('#title-folder').textContent = open ? state.workspace.root : '';
  const trust = $('#trust-badge');
  trust.hidden = !open;
  trust.textContent = state.workspace.trusted ? 'trusted' : 'untrusted';
  trust.className = `pill ${state.workspace.trusted ? 'trusted' : 'untrusted'}`;
  trust.title = state.workspace.trusted ? 'Trusted: the agent may apply edits and run commands' : 'Untrusted: agent edits are only proposed; git hooks, commands and the language server stay off';
  $('#rules-badge').hidden = !(open && state.workspace.has_rules);
  $('#rules-badge').title = state.workspace.project_rules_note
    ? `Project rules: ${state.workspace.project_rules_file} — ${state.workspace.project_rules_note}`
    : state.workspace.project_rules_file ? `Project rules: ${state.workspace.project_rules_file}` : 'Project rules are active';
  // An untrusted folder never gets edits applied automatically.
  const untrusted = open && !state.workspace.trusted;
  for (const select of document.querySelectorAll('select.apply-mode-select, #apply-mode')) {
    const auto = select.querySelector('option[value="auto_apply"]');
    if (auto) auto.disabled = untrusted;
    if (untrusted && select.value === 'auto_apply') select.value = 'propose';
  }
  if (untrusted && state.applyMode === 'auto_apply') state.applyMode = 'propose';
  $('#empty-state').hidden = open;
  renderEmptyState();
  emit('workspace', state.workspace);
}

function renderEmptyState() {
  const list = $('#empty-recent');
  if (!list || folderOpen()) return;
  list.replaceChildren(
    ...state.recent.slice(0, 6).map((path) =>
      h(
        'button',
        { class: 'recent-item', title: path, onclick: () => openFolder(path) },
        h('span', { class: 'recent-path' }, path),
        state.trustedList.includes(path) ? h('span', { class: 'pill trusted' }, 'trusted') : null,
      ),
    ),
  );
  $('#empty-hint').textContent = state.recent.length
    ? 'Pick a recent folder, or use File: Open Folder… from the command palette.'
    : 'Use File: Open Folder… from the command palette to pick a folder.';
}

// Loads what belongs to the open folder: tree, file list, session with its tabs, git.
async function loadFolderContents() {
  const root = state.workspace.root;
  const tasks = [
    loadRoot(),
    api.workspace
      .files()
      .then((files) => {
        if (state.workspace.root === root) state.files = api.list(files);
      })
      .catch((err) => console.warn('file list unavailable:', err.message)),
    editorReady.then(() => loadFolderSession(root)),
  ];
  emit('folder-loaded', root);
  await Promise.all(tasks);
}

// The one reset between folders: all per-folder client state goes.
export async function switchedWorkspace(info) {
  forgetSession();
  docs.dropAllDocs();
  state.tabs = [];
  state.pinned.clear();
  state.activePath = '';
  state.files = [];
  state.lastEdit = null;
  state.git = null;
  state.symbols = [];
  state.hunkStarts = [];
  history.clear();
  showEmptyBuffer();
  emit('tabs');
  emit('workspace-reset');
  applyWorkspaceInfo(info);
  if (folderOpen()) await loadFolderContents();
  else await loadRoot();
}

// Unsaved edits would be dropped by a folder switch: ask first.
async function mayDiscardEdits(action) {
  const dirty = docs.dirtyPaths();
  if (!dirty.length) return true;
  return confirmDialog({
    title: 'Discard unsaved changes?',
    message: `${dirty.length} file${dirty.length > 1 ? 's have' : ' has'} unsaved changes, which are lost if you ${action}.`,
    items: dirty,
    okLabel: 'Discard Changes',
    danger: true,
  });
}

export async function openFolder(path) {
  if (!path) return;
  await refreshRecent();
  let trust = state.trustedList.includes(path);
  if (!trust) {
    const answer = await choiceDialog({
      title: 'Trust this folder?',
      message: 'Trusting lets the agent apply edits and run commands here, and enables git hooks and the Go language server. Only trust folders whose contents you know.',
      detail: path,
      choices: [
        { label: 'Browse Without Trusting', value: 'browse' },
        { label: 'Trust and Enable the Agent', value: 'trust', primary: true },
      ],
    });
    if (!answer) return;
    trust = answer === 'trust';
  }
  if (!(await mayDiscardEdits('open another folder'))) return;
  let info;
  try {
    info = await api.workspace.open(path, trust);
  } catch (err) {
    return toastError('Could not open folder: ', err);
  }
  await switchedWorkspace(info);
  refreshRecent();
}

export async function openFolderWithPicker() {
  const path = await pickFolder();
  if (path) await openFolder(path);
}

export async function openRecent() {
  await refreshRecent();
  if (!state.recent.length) return toast('No recent folders yet.');
  const items = state.recent.map((path) => ({ label: baseName(path), detail: path, hint: state.trustedList.includes(path) ? 'trusted' : '', path }));
  const choice = await pickFromList({ placeholder: 'Open a recent folder', items, text: (i) => i.path });
  if (choice) await openFolder(choice.path);
  return undefined;
}

export async function closeFolder() {
  if (!folderOpen()) return toast('No folder is open.', { kind: 'warn' });
  if (!(await mayDiscardEdits('close the folder'))) return undefined;
  let info;
  try {
    info = await api.workspace.close();
  } catch (err) {
    return toastError('Could not close folder: ', err);
  }
  await switchedWorkspace(info);
  refreshRecent();
  return undefined;
}

export async function toggleTrust() {
  if (!folderOpen()) return toast('Open a folder first.', { kind: 'warn' });
  const want = !state.workspace.trusted;
  try {
    const res = await api.workspace.trust('', want);
    applyWorkspaceInfo({ ...state.workspace, trusted: Boolean(res?.trusted) });
    toast(res?.trusted ? 'Folder trusted.' : 'Folder no longer trusted.', { kind: 'success' });
  } catch (err) {
    toastError('Could not change trust: ', err);
  }
  refreshRecent();
  return undefined;
}

// Start-up: the recent and trusted lists, then the info, then the folder's contents.
export async function loadWorkspace() {
  await refreshRecent();
  let info;
  try {
    info = await api.workspace.info();
  } catch (err) {
    toastError('Could not reach the coordinator: ', err);
    info = { enabled: false };
  }
  applyWorkspaceInfo(info);
  if (folderOpen()) await loadFolderContents();
  else await loadRoot();
}
