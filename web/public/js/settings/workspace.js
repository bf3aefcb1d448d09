// Workspace: the open folder and its trust.
import { h } from '../dom.js';
import { on, state, folderOpen } from '../state.js';
import { toggleTrust } from '../workspace.js';
import { hint, row, section } from './common.js';
import { registerSettingsPanel } from './registry.js';

registerSettingsPanel('Workspace', (el) => {
  const root = h('input', { class: 'input mono', type: 'text', readonly: true, 'aria-label': 'Workspace root' });
  const trust = h('button', { class: 'btn', type: 'button', onclick: () => toggleTrust() });
  const render = () => {
    const open = folderOpen();
    root.value = open ? state.workspace.root : '';
    root.placeholder = 'No folder open';
    trust.disabled = !open;
    trust.textContent = open && state.workspace.trusted ? 'Untrust This Folder' : 'Trust This Folder';
  };
  render();
  el.replaceChildren(
    section(
      'Folder',
      row('Root', root),
      row('Trust', trust),
      hint('In a trusted folder the agent may apply its edits and run commands, git hooks run and the Go language server starts. In an untrusted one edits are only proposed.'),
    ),
  );
  return on('workspace', render);
});
