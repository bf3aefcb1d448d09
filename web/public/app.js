// Web client entry point: wires the workbench's modules together and starts the two
// start-up strands (the workspace at once, the editor once its component has loaded).
import * as api from './js/api.js';
import { initBreadcrumb } from './js/breadcrumb.js';
import { registerActions, runCommand, paletteCommands } from './js/commands.js';
import { $, $$ } from './js/dom.js';
import { toast, toastError } from './js/dialogs.js';
import * as ed from './js/editor_commands.js';
import { collapseAll, initExplorer, refreshTree } from './js/explorer.js';
import * as files from './js/files.js';
import * as host from './js/host.js';
import { initLayout, setZen, inZen, showPanel, toggleCentered, toggleSideBar, toggleStatusBar, zoomInterface } from './js/layout.js';
import { formatDocument, goToSymbol, initGoFeatures, organizeImports, renameSymbol } from './js/lsp/features.js';
import { createEditor, loadMonaco } from './js/monaco.js';
import { startMonitors } from './js/monitor.js';
import { initPanes, toggleChatPanel } from './js/panes.js';
import { commandPalette, quickOpen } from './js/palette.js';
import { startGuardedPoll } from './js/poll.js';
import { applyPrefs, restoreUIPrefs, togglePref } from './js/prefs.js';
import { initDiffView } from './js/panels/diffview.js';
import { gotoFirstError, gotoProblem, initProblems, showProblems } from './js/panels/problems.js';
import { branchMenu, gotoChange, initSCM, refreshGit } from './js/panels/scm.js';
import { initSearch, showSearch } from './js/panels/search.js';
import { clearTerminal, initTerminal, newTerminal, showDrawer, toggleTerminal } from './js/panels/terminal.js';
import { initSession } from './js/session.js';
import { initChat } from './js/chat/panel.js';
import { initCompletion } from './js/completion.js';
import { openSettings } from './js/settings.js';
import { initShortcuts } from './js/shortcuts.js';
import { initStatusBar, renderApplyMode } from './js/statusbar.js';
import { initTabs } from './js/tabs.js';
import { initTreeWatch } from './js/tree_watch.js';
import { ensureSignedIn } from './js/login.js';
import { state, emit, folderOpen, setEditorReady } from './js/state.js';
import * as workspace from './js/workspace.js';


registerActions({
  'file.openFolder': workspace.openFolderWithPicker,
  'file.openRecent': workspace.openRecent,
  'file.closeFolder': workspace.closeFolder,
  'file.closeWindow': host.closeWindow,
  'file.save': () => (state.activePath ? files.saveFile(state.activePath) : toast('Open a file first.', { kind: 'warn' })),
  'file.saveAs': files.saveAs,
  'file.saveAll': files.saveAll,
  'file.revert': files.revertFile,
  'file.newTextFile': files.newTextFile,
  'file.toggleAutoSave': ed.toggleAutoSave,
  'file.closeEditor': () => state.activePath && files.closeTab(state.activePath),
  'go.toFile': () => quickOpen(files.openFile, { openFolder: workspace.openFolderWithPicker }),
  'go.toLine': files.goToLine,
  'go.lastEdit': files.goToLastEdit,
  'go.toSymbol': goToSymbol,
  'go.nextProblem': () => gotoProblem(1),
  'go.previousProblem': () => gotoProblem(-1),
  'go.nextChange': () => gotoChange(1),
  'go.previousChange': () => gotoChange(-1),
  'go.back': files.goBack,
  'go.forward': files.goForward,
  'go.nextEditor': () => files.nextEditor(1),
  'go.previousEditor': () => files.nextEditor(-1),
  'edit.replaceInFiles': () => showSearch({ replace: true }),
  'edit.copyPlain': ed.copyAsPlainText,
  'edit.copyHTML': ed.copyAsHTML,
  'editor.format': formatDocument,
  'editor.organizeImports': organizeImports,
  'editor.toggleLigatures': () => togglePref('ligatures'),
  'editor.acceptNextWord': () => ed.editorAction('editor.action.inlineSuggest.acceptNextWord'),
  'editor.fontBigger': () => ed.changeFontSize(1),
  'editor.fontSmaller': () => ed.changeFontSize(-1),
  'editor.fontReset': () => ed.changeFontSize(0),
  'selection.addPrevious': () => ed.editorAction('editor.action.addSelectionToPreviousFindMatch'),
  'selection.duplicate': () => ed.editorAction('editor.action.duplicateSelection'),
  'lsp.rename': renameSymbol,
  'view.commandPalette': () => commandPalette(paletteCommands),
  'view.explorer': () => showPanel('explorer'),
  'view.search': () => showSearch(),
  'view.sourceControl': () => showPanel('scm'),
  'view.problems': showProblems,
  'view.toggleTerminal': toggleTerminal,
  'view.toggleChat': toggleChatPanel,
  'view.openSettings': () => openSettings(),
  'view.toggleWordWrap': ed.toggleWordWrap,
  'view.wordWrapBounded': ed.wordWrapBounded,
  'view.toggleMinimap': () => togglePref('minimap'),
  'view.toggleTheme': ed.toggleTheme,
  'view.toggleZen': () => setZen(!inZen()),
  'view.toggleCentered': toggleCentered,
  'view.toggleSideBar': toggleSideBar,
  'view.toggleStatusBar': toggleStatusBar,
  'view.toggleWhitespace': () => togglePref('render_whitespace'),
  'view.toggleControlChars': ed.toggleControlChars,
  'view.toggleStickyScroll': () => togglePref('sticky_scroll'),
  'view.zoomIn': () => zoomInterface(1),
  'view.zoomOut': () => zoomInterface(-1),
  'view.resetZoom': () => zoomInterface(0),
  'view.toggleFullScreen': host.toggleFullscreen,
  'terminal.new': newTerminal,
  'terminal.clear': clearTerminal,
  'git.refresh': refreshGit,
  'git.switchBranch': () => branchMenu($('#status-branch')),
  'workspace.reindex': async () => {
    if (!folderOpen()) return toast('Open a folder first.', { kind: 'warn' });
    try {
      await api.workspace.index();
      toast('Re-indexing the workspace for the agent in the background.', { kind: 'success' });
    } catch (err) {
      toastError('Re-index failed: ', err);
    }
    return undefined;
  },
  'workspace.toggleTrust': workspace.toggleTrust,
  'help.shortcuts': () => openSettings('Keyboard Shortcuts'),
  'help.about': () => openSettings('About'),
  'help.license': () => openSettings('About', { license: true }),
  'help.agentSafety': () => openSettings('Agent'),
  'help.health': () => openSettings('Inference Source'),
  'help.setupGuide': () => openSettings('Inference Source'),
  'settings.inference': () => openSettings('Inference Source'),
});

// Buttons in the static page name their action.
const BUTTON_ACTIONS = {
  'toggle-terminal': 'view.toggleTerminal',
  'toggle-chat': 'view.toggleChat',
  'open-folder': 'file.openFolder',
  'open-settings': 'view.openSettings',
  'new-file': 'file.newTextFile',
  'collapse-all': collapseAll,
  'refresh-tree': refreshTree,
  'git-refresh': 'git.refresh',
  'new-terminal': 'terminal.new',
  'clear-terminal': 'terminal.clear',
};

function wireStaticButtons() {
  for (const button of $$('[data-action]')) {
    const action = button.dataset.action;
    const target = BUTTON_ACTIONS[action];
    button.addEventListener('click', () => (typeof target === 'function' ? target() : runCommand(target)));
  }
  const applyMode = $('#apply-mode');
  applyMode.addEventListener('change', () => {
    state.applyMode = applyMode.value;
    emit('apply-mode', state.applyMode);
  });
  renderApplyMode();
}

// Strand 2: the editor, once Monaco has loaded.
async function startEditor() {
  const monaco = await loadMonaco();
  state.monaco = monaco;
  const editor = createEditor(monaco, $('#editor'));
  state.editor = editor;
  applyPrefs();
  editor.onDidChangeCursorPosition(() => emit('cursor'));
  files.setSaveFormatter(formatDocument);
  setEditorReady();
  document.body.dataset.editorReady = '1';
  initCompletion(monaco);
  initGoFeatures(monaco).catch((err) => console.warn('Go language features unavailable:', err));
}

function main() {
  initLayout();
  initPanes();
  initTabs();
  initExplorer();
  initSearch();
  initSCM();
  initProblems();
  initDiffView();
  initTerminal();
  initBreadcrumb();
  initSession();
  initChat();
  initShortcuts();
  initStatusBar({ onBranchClick: () => showPanel('scm'), onErrorsClick: gotoFirstError });
  wireStaticButtons();
  host.listenToHost(runCommand, () => emit('coordinator-status'));

  // Strand 1: preferences, the workspace, and the polls.
  const workspaceLoaded = restoreUIPrefs().then(async () => {
    await workspace.loadWorkspace();
    document.body.dataset.workspaceReady = '1';
  });
  startMonitors();
  startGuardedPoll('outside change', files.checkOutsideChange, 3000);
  initTreeWatch();

  const editorStarted = startEditor().catch((err) => toastError('The editor could not be loaded: ', err));
  // The moment the page is usable: editor up and the folder (if any) listed.
  Promise.all([workspaceLoaded, editorStarted]).then(() => performance.mark('kw:interactive'));
  // The terminal drawer stays closed until asked for.
  showDrawer(false);
}

// A coordinator with a key asks for it before the workbench loads anything.
ensureSignedIn().then(main);
