// The status bar: git branch with ahead/behind, cursor position, the active file's error
// count, encoding, the language server serving the file, its language and the agent's apply
// mode.
import { $ } from './dom.js';
import { languageLabel, languageOf, serverFor } from './languages.js';
import { state, on, folderOpen } from './state.js';

export function renderApplyMode() {
  const el = $('#status-apply');
  const untrusted = folderOpen() && !state.workspace.trusted;
  el.textContent = untrusted ? 'propose (untrusted folder)' : state.applyMode === 'auto_apply' ? 'auto-apply' : 'propose';
  el.classList.toggle('untrusted', untrusted);
}

function renderBranch() {
  const el = $('#status-branch');
  const status = state.git?.in_repo ? state.git.status : null;
  el.hidden = !status;
  if (!status) return;
  const arrows = `${status.ahead ? ` ↑${status.ahead}` : ''}${status.behind ? ` ↓${status.behind}` : ''}`;
  el.textContent = `⎇ ${status.branch || '(unknown)'}${arrows}`;
}

function renderCursor() {
  const pos = state.editor?.getPosition();
  $('#status-cursor').textContent = state.activePath && pos ? `Ln ${pos.lineNumber}, Col ${pos.column}` : '';
}

function renderLanguage() {
  $('#status-language').textContent = state.activePath ? languageLabel(languageOf(state.activePath)) : '';
}

// The server that serves the active file, while it runs.
function renderServer() {
  const el = $('#status-lsp');
  const server = state.activePath ? serverFor(state.lspServers, state.activePath) : null;
  el.hidden = server?.state !== 'running';
  el.textContent = el.hidden ? '' : server.name;
}

function renderErrors() {
  const el = $('#status-errors');
  const errors = (state.diagnostics[state.activePath] ?? []).filter((d) => (d.severity || 1) === 1);
  const isGo = languageOf(state.activePath) === 'go';
  el.hidden = !isGo && serverFor(state.lspServers, state.activePath)?.state !== 'running';
  el.textContent = `⊗ ${errors.length}`;
  el.title = errors.length ? 'Go to the first error' : 'No errors';
  el.classList.toggle('has-errors', errors.length > 0);
}

export function initStatusBar({ onBranchClick, onErrorsClick }) {
  $('#status-branch').addEventListener('click', onBranchClick);
  $('#status-errors').addEventListener('click', onErrorsClick);
  on('git', renderBranch);
  on('workspace', () => {
    renderApplyMode();
    renderBranch();
  });
  on('apply-mode', renderApplyMode);
  on('active', () => {
    renderCursor();
    renderLanguage();
    renderServer();
    renderErrors();
  });
  on('lsp-servers', renderServer);
  on('cursor', renderCursor);
  on('diagnostics', renderErrors);
  renderApplyMode();
}
