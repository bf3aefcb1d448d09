// The file explorer: one level loaded per request, keyboard navigation, a name filter over
// the rendered rows, a context menu, and drag-and-drop moves.
import * as api from './api.js';
import { h, $, baseName, dirName, joinPath } from './dom.js';
import { confirmDialog, contextMenu, promptDialog, toastError } from './dialogs.js';
import * as docs from './docs.js';
import { createAndOpen, openFile, pathDeleted, pathRenamed } from './files.js';
import { copyText, revealInFinder } from './host.js';
import { gitDecorations } from './git_decorations.js';
import { icon } from './icons.js';
import { state, on, folderOpen } from './state.js';

const INDENT = 12;
// folder path -> { entries: [Entry] | null, error: string }; present means expanded
const expanded = new Map();
let selected = '';
let rootError = '';
let filterText = '';
let dragPath = '';
let decorations = gitDecorations([]);

const tree = () => $('#explorer-tree');
const absolute = (path) => (path ? `${state.workspace.root}/${path}` : state.workspace.root);

async function fetchEntries(path) {
  const res = await api.workspace.tree(path);
  return api.list(res?.entries);
}

export async function loadRoot() {
  expanded.clear();
  rootError = '';
  selected = '';
  if (!folderOpen()) return render();
  try {
    expanded.set('', { entries: await fetchEntries(''), error: '' });
  } catch (err) {
    rootError = err.message;
  }
  render();
}

async function expand(path) {
  expanded.set(path, { entries: null, error: '' });
  render();
  try {
    const entries = await fetchEntries(path);
    if (expanded.has(path)) expanded.set(path, { entries, error: '' });
  } catch (err) {
    if (expanded.has(path)) expanded.set(path, { entries: [], error: err.message });
  }
  render();
}

function collapse(path) {
  for (const key of [...expanded.keys()]) if (key === path || key.startsWith(`${path}/`)) expanded.delete(key);
  render();
}

export function collapseAll() {
  const root = expanded.get('');
  expanded.clear();
  if (root) expanded.set('', root);
  render();
}

// Reloads the listed folders that are expanded, keeping the rest of the tree as it is.
export async function refreshFolder(path) {
  if (expanded.has(path)) {
    try {
      expanded.set(path, { entries: await fetchEntries(path), error: '' });
    } catch (err) {
      expanded.set(path, { entries: [], error: err.message });
    }
  }
  render();
}

// Visible rows, depth first: { entry, depth } for entries and { error, depth } for failures.
function visibleRows() {
  const rows = [];
  const walk = (path, depth) => {
    const node = expanded.get(path);
    if (!node) return;
    if (node.error) rows.push({ error: node.error, depth });
    if (!node.entries) {
      rows.push({ loading: true, depth });
      return;
    }
    for (const entry of node.entries) {
      rows.push({ entry, depth });
      if (entry.is_dir && expanded.has(entry.path)) walk(entry.path, depth + 1);
    }
  };
  walk('', 0);
  return rows;
}

function rowElement({ entry, depth }) {
  const isOpen = entry.is_dir && expanded.has(entry.path);
  const git = decorations.of(entry.path, entry.is_dir);
  const row = h(
    'div',
    {
      class: `tree-row ${entry.is_dir ? 'is-dir' : 'is-file'} ${git ? `git-${git}` : ''} ${entry.path === selected ? 'selected' : ''} ${entry.path === state.activePath ? 'active-file' : ''} ${!entry.is_dir && docs.isDirty(entry.path) ? 'dirty' : ''}`,
      role: 'treeitem',
      'aria-expanded': entry.is_dir ? String(isOpen) : undefined,
      title: entry.path,
      draggable: 'true',
      dataset: { path: entry.path, dir: entry.is_dir ? '1' : '' },
      style: { paddingLeft: `${6 + depth * INDENT}px` },
    },
    h('span', { class: 'tree-twisty' }, entry.is_dir ? (isOpen ? '▾' : '▸') : ''),
    icon(entry.is_dir ? (isOpen ? 'folderOpen' : 'folder') : 'file', 'tree-icon'),
    h('span', { class: 'tree-name' }, entry.name),
  );
  return row;
}

function render() {
  const el = tree();
  if (!folderOpen()) {
    el.replaceChildren(h('div', { class: 'empty-note' }, 'No folder open. Open a folder to browse its files.'));
    return;
  }
  if (rootError) {
    el.replaceChildren(h('div', { class: 'error-note' }, `Could not load the folder: ${rootError}`));
    return;
  }
  const needle = filterText.toLowerCase();
  const rows = visibleRows().filter((r) => !needle || !r.entry || r.entry.name.toLowerCase().includes(needle));
  const children = rows.map((r) => {
    if (r.error) return h('div', { class: 'error-note', style: { paddingLeft: `${14 + r.depth * INDENT}px` } }, r.error);
    if (r.loading) return h('div', { class: 'tree-row muted', style: { paddingLeft: `${20 + r.depth * INDENT}px` } }, 'Loading…');
    return rowElement(r);
  });
  const root = expanded.get('');
  if (root?.entries && root.entries.length === 0) children.push(h('div', { class: 'empty-note' }, 'This folder is empty.'));
  el.replaceChildren(...children);
  el.querySelector('.tree-row.selected')?.scrollIntoView({ block: 'nearest' });
}

// Shows a path created or removed somewhere below: the deepest listed folder above it is
// read again (its listing gains or loses the entry, or a folder on the way).
export async function refreshAround(path) {
  let folder = dirName(path);
  while (folder && !expanded.has(folder)) folder = dirName(folder);
  await refreshFolder(folder);
}

// Reads every listed folder again, keeping what is expanded.
export async function refreshTree() {
  for (const key of [...expanded.keys()]) {
    if (!expanded.has(key)) continue;
    try {
      expanded.set(key, { entries: await fetchEntries(key), error: '' });
    } catch (err) {
      // a folder that went away takes its expanded children with it
      if (key) collapse(key);
      else expanded.set(key, { entries: [], error: err.message });
    }
  }
  render();
}

const entryOf = (path) => {
  for (const node of expanded.values()) {
    const found = node.entries?.find((e) => e.path === path);
    if (found) return found;
  }
  return null;
};

function activate(entry) {
  selected = entry.path;
  if (entry.is_dir) {
    if (expanded.has(entry.path)) collapse(entry.path);
    else expand(entry.path);
  } else {
    render();
    openFile(entry.path);
  }
}

function onKey(e) {
  const rows = [...tree().querySelectorAll('.tree-row[data-path]')];
  if (!rows.length) return;
  const i = rows.findIndex((r) => r.dataset.path === selected);
  const entry = entryOf(selected);
  const select = (row) => {
    if (!row) return;
    selected = row.dataset.path;
    render();
  };
  switch (e.key) {
    case 'ArrowDown':
    case 'j':
      select(rows[Math.min(rows.length - 1, i + 1)] ?? rows[0]);
      break;
    case 'ArrowUp':
    case 'k':
      select(rows[Math.max(0, i - 1)] ?? rows[0]);
      break;
    case 'ArrowRight':
      if (entry?.is_dir && !expanded.has(entry.path)) expand(entry.path);
      else if (entry?.is_dir) select(rows[i + 1]);
      break;
    case 'ArrowLeft':
      if (entry?.is_dir && expanded.has(entry.path)) collapse(entry.path);
      else if (entry) select(rows.find((r) => r.dataset.path === dirName(entry.path)));
      break;
    case 'Enter':
    case ' ':
      if (entry) activate(entry);
      break;
    default:
      return;
  }
  e.preventDefault();
}

// --- context menu actions ---

async function createIn(folder, isDir) {
  const name = (await promptDialog({ title: isDir ? 'New Folder' : 'New File', message: folder ? `In ${folder}/` : 'In the workspace root', okLabel: 'Create' }))?.trim();
  if (!name) return;
  const path = joinPath(folder, name);
  if (!isDir) {
    await createAndOpen(path);
  } else {
    try {
      await api.workspace.create(path, true);
    } catch (err) {
      return toastError(`Could not create ${path}: `, err);
    }
  }
  if (folder && !expanded.has(folder)) await expand(folder);
  else await refreshFolder(folder);
  selected = path;
  render();
}

export async function movePath(from, to) {
  if (!from || from === to) return;
  try {
    await api.workspace.rename(from, to);
  } catch (err) {
    return toastError(`Could not move ${from}: `, err);
  }
  // Expanded folders under the old name follow it.
  for (const key of [...expanded.keys()]) {
    if (key === from || key.startsWith(`${from}/`)) {
      expanded.set(to + key.slice(from.length), expanded.get(key));
      expanded.delete(key);
    }
  }
  pathRenamed(from, to);
  selected = to;
  await refreshFolder(dirName(from));
  if (dirName(to) !== dirName(from)) await refreshFolder(dirName(to));
  // Expanded folders carried over hold entries with old paths: reload them.
  for (const key of [...expanded.keys()]) if (key === to || key.startsWith(`${to}/`)) await refreshFolder(key);
}

async function renameEntry(entry) {
  const name = (await promptDialog({ title: 'Rename', value: entry.name, okLabel: 'Rename', select: [0, entry.name.lastIndexOf('.') > 0 ? entry.name.lastIndexOf('.') : entry.name.length] }))?.trim();
  if (!name || name === entry.name) return;
  await movePath(entry.path, joinPath(dirName(entry.path), name));
}

async function deleteEntry(entry) {
  const dirty = docs.dirtyPaths().filter((p) => p === entry.path || p.startsWith(`${entry.path}/`));
  const ok = await confirmDialog({
    title: `Delete ${entry.is_dir ? 'folder' : 'file'}?`,
    message: `Delete “${entry.name}”${entry.is_dir ? ' and everything in it' : ''}? This cannot be undone.${dirty.length ? `\nUnsaved changes in ${dirty.length} open file${dirty.length > 1 ? 's' : ''} will be lost.` : ''}`,
    detail: entry.path,
    okLabel: 'Delete',
    danger: true,
  });
  if (!ok) return;
  try {
    await api.workspace.remove(entry.path);
  } catch (err) {
    return toastError(`Could not delete ${entry.path}: `, err);
  }
  collapse(entry.path);
  pathDeleted(entry.path);
  await refreshFolder(dirName(entry.path));
}

function showMenu(e, entry) {
  e.preventDefault();
  if (!folderOpen()) return;
  const folder = entry ? (entry.is_dir ? entry.path : dirName(entry.path)) : '';
  const items = [
    { label: 'New File…', run: () => createIn(folder, false) },
    { label: 'New Folder…', run: () => createIn(folder, true) },
  ];
  if (entry) {
    selected = entry.path;
    render();
    items.push(
      'sep',
      { label: 'Rename…', run: () => renameEntry(entry) },
      { label: 'Copy Path', run: () => copyText(absolute(entry.path)) },
      { label: 'Reveal in Finder', run: () => revealInFinder(absolute(entry.path)) },
      'sep',
      { label: 'Delete', danger: true, run: () => deleteEntry(entry) },
    );
  }
  contextMenu(e.clientX, e.clientY, items);
}

// --- drag and drop ---

function dropTargetFolder(e) {
  const row = e.target.closest?.('.tree-row[data-path]');
  if (!row) return { folder: '', row: null };
  return row.dataset.dir ? { folder: row.dataset.path, row } : { folder: null, row: null };
}

function clearDropMarks() {
  tree().classList.remove('drop-root');
  for (const r of tree().querySelectorAll('.drop-target')) r.classList.remove('drop-target');
}

export function initExplorer() {
  const el = tree();
  el.addEventListener('click', (e) => {
    const row = e.target.closest('.tree-row[data-path]');
    if (!row) return;
    const entry = entryOf(row.dataset.path);
    if (entry) activate(entry);
  });
  el.addEventListener('keydown', onKey);
  el.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('.tree-row[data-path]');
    showMenu(e, row ? entryOf(row.dataset.path) : null);
  });
  el.addEventListener('dragstart', (e) => {
    const row = e.target.closest('.tree-row[data-path]');
    if (!row) return;
    dragPath = row.dataset.path;
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', dragPath);
  });
  el.addEventListener('dragover', (e) => {
    if (!dragPath) return;
    const { folder, row } = dropTargetFolder(e);
    clearDropMarks();
    if (folder === null) return;
    e.preventDefault();
    if (row) row.classList.add('drop-target');
    else el.classList.add('drop-root');
  });
  el.addEventListener('dragleave', clearDropMarks);
  el.addEventListener('drop', (e) => {
    const { folder } = dropTargetFolder(e);
    clearDropMarks();
    const from = dragPath;
    dragPath = '';
    if (folder === null || !from) return;
    e.preventDefault();
    if (folder === from) return; // dropped onto itself
    movePath(from, joinPath(folder, baseName(from)));
  });
  el.addEventListener('dragend', () => {
    dragPath = '';
    clearDropMarks();
  });
  $('#explorer-filter').addEventListener('input', (e) => {
    filterText = e.target.value;
    render();
  });
  on('active', render);
  on('dirty', render);
  on('git', () => {
    decorations = gitDecorations(state.git?.in_repo ? api.list(state.git.status?.files) : []);
    render();
  });
  on('tree-changed', (path) => refreshAround(path ?? ''));
  on('branch-switched', refreshTree);
  render();
}
