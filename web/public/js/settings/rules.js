// Rules: the global rules text (beside the coordinator's secrets file) and the open folder's
// project rules file, both put in front of every chat and agent prompt.
import * as api from '../api.js';
import { h } from '../dom.js';
import { promptDialog, toast, toastError } from '../dialogs.js';
import { createAndOpen, openFile } from '../files.js';
import { closeSettings } from '../settings.js';
import { on, state, folderOpen } from '../state.js';
import { applyWorkspaceInfo } from '../workspace.js';
import { hint, row, section } from './common.js';
import { registerSettingsPanel } from './registry.js';

const NEW_RULES_FILE = '.kilnworth/rules.md';

async function editGlobalRules() {
  let content;
  try {
    content = (await api.get('/api/rules/global'))?.content ?? '';
  } catch (err) {
    toastError('Could not read the global rules: ', err);
    return;
  }
  const text = await promptDialog({ title: 'Global Rules', message: 'Put in front of every chat and agent prompt, in every folder.', value: content, okLabel: 'Save', multiline: true });
  if (text === null) return;
  try {
    await api.put('/api/rules/global', { content: text });
  } catch (err) {
    toastError('Could not save the global rules: ', err);
    return;
  }
  toast('Global rules saved.', { kind: 'success' });
  try {
    applyWorkspaceInfo(await api.workspace.info());
  } catch (err) {
    console.warn('workspace info unavailable:', err.message);
  }
}

async function editProjectRules() {
  if (!folderOpen()) return toast('Open a folder first.', { kind: 'warn' });
  const file = state.workspace.project_rules_file;
  closeSettings();
  // Creating the file also shows it in the explorer.
  return file ? openFile(file) : createAndOpen(NEW_RULES_FILE);
}

const projectStatus = () => {
  if (!folderOpen()) return 'Open a folder to check';
  const file = state.workspace.project_rules_file;
  if (!file) return 'None found in this workspace';
  // An untrusted folder's rules are found but not used; the coordinator says so.
  return state.workspace.project_rules_note ? `Found — ${file} (${state.workspace.project_rules_note})` : `Active — ${file}`;
};

registerSettingsPanel('Rules', (el) => {
  const globalStatus = h('span', { class: 'rules-status global' });
  const project = h('span', { class: 'rules-status project' });
  const editProject = h('button', { class: 'btn', type: 'button', onclick: editProjectRules });
  const render = () => {
    globalStatus.textContent = state.workspace.global_rules_active ? 'Active' : 'None set';
    globalStatus.className = `rules-status global ${state.workspace.global_rules_active ? 'status-ok' : 'muted'}`;
    project.textContent = projectStatus();
    editProject.textContent = state.workspace.project_rules_file ? 'Edit Project Rules' : 'Create Project Rules';
    editProject.disabled = !folderOpen();
  };
  render();
  el.replaceChildren(
    section('Global rules', row('Status', globalStatus), h('div', { class: 'button-row' }, h('button', { class: 'btn', type: 'button', onclick: editGlobalRules }, 'Edit Global Rules…'))),
    section(
      'Project rules',
      row('Status', project),
      h('div', { class: 'button-row' }, editProject),
      hint('Looked up in this order, the first non-empty one wins: ', h('code', {}, '.kilnworth/rules.md'), ', ', h('code', {}, '.kilnworth/rules'), ', ', h('code', {}, '.cursorrules'), '.'),
    ),
  );
  return on('workspace', render);
});
