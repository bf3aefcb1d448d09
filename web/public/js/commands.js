// Named actions and the palette's fixed command list. Modules register the actions they
// own; the palette, shortcuts and host menu run them by id. An action whose feature is not
// part of this page yet answers with a short notice instead of failing.
import { toast } from './dialogs.js';
import { state } from './state.js';

const actions = new Map();
const extraSources = [];

export const registerAction = (id, fn) => actions.set(id, fn);
export const registerActions = (map) => {
  for (const [id, fn] of Object.entries(map)) actions.set(id, fn);
};

// Later panels add palette entries (saved skills, custom commands) through this.
export const addCommandSource = (fn) => extraSources.push(fn);

export async function runCommand(id) {
  const fn = actions.get(id);
  if (!fn) {
    toast(`${labelOf(id) ?? id} is not available in this build yet.`, { kind: 'warn' });
    return undefined;
  }
  try {
    return await fn();
  } catch (err) {
    console.error(`command ${id} failed`, err);
    toast(`${labelOf(id) ?? id} failed: ${err?.message ?? err}`, { kind: 'error' });
    return undefined;
  }
}

// The fixed commands in palette order: [id, label, shortcut hint].
const FIXED = [
  ['file.openFolder', 'File: Open Folder…'],
  ['file.openRecent', 'File: Open Recent'],
  ['file.closeFolder', 'File: Close Folder'],
  ['file.closeWindow', 'File: Close Window'],
  ['file.save', 'File: Save', 'Ctrl+S'],
  ['file.closeEditor', 'View: Close Editor', 'Alt+W'],
  ['view.search', 'View: Search', 'Ctrl+Shift+F'],
  ['view.explorer', 'View: Explorer', 'Ctrl+Shift+E'],
  ['go.toFile', 'Go: Go to File…', 'Ctrl+P'],
  ['edit.replaceInFiles', 'Edit: Replace in Files…', 'Ctrl+Shift+H'],
  ['edit.copyPlain', 'Edit: Copy as Plain Text'],
  ['edit.copyHTML', 'Edit: Copy as HTML'],
  ['go.toLine', 'Go: Go to Line/Column…', 'Ctrl+G'],
  ['go.lastEdit', 'Go: Last Edit Location'],
  ['go.toSymbol', 'Go: Go to Symbol in Editor…'],
  ['view.toggleTerminal', 'View: Toggle Terminal', 'Ctrl+`'],
  ['view.toggleChat', 'View: Toggle Chat Panel'],
  ['view.problems', 'View: Problems', 'Ctrl+Shift+M'],
  ['go.nextProblem', 'Go: Next Problem', 'F8'],
  ['go.previousProblem', 'Go: Previous Problem', 'Shift+F8'],
  ['go.nextChange', 'Go: Next Change'],
  ['go.previousChange', 'Go: Previous Change'],
  ['terminal.new', 'Terminal: New Terminal'],
  ['terminal.clear', 'Terminal: Clear', 'Ctrl+K'],
  ['view.openSettings', 'View: Open Settings'],
  ['help.shortcuts', 'Help: Keyboard Shortcuts'],
  ['help.agentSafety', 'Help: Agent Safety Limits'],
  ['help.setupGuide', 'Help: LM Studio / Ollama Setup Guide'],
  ['help.health', 'Help: Coordinator Health & Version'],
  ['help.about', 'Help: About kilnworth'],
  ['settings.inference', 'Settings: Inference Source (nodes, discovery, coordinator health, API keys)'],
  ['view.sourceControl', 'View: Open Source Control', 'Ctrl+Shift+G'],
  ['git.refresh', 'Git: Refresh Status'],
  ['git.switchBranch', 'Git: Switch Branch…'],
  ['workspace.reindex', 'Workspace: Re-index for Agent (RAG)'],
  ['chat.clear', 'Chat: Clear History'],
  ['chat.help', 'Chat: Slash Command Help (/help)'],
  ['chat.usage', 'Chat: Show Token Usage (/usage)'],
  ['chat.compress', 'Chat: Compress Chat History (/compress)'],
  ['chat.export', 'Chat: Export Transcript (/export)'],
  ['chat.searchHistory', 'Chat: Search History Across Sessions…'],
  ['chat.modeAsk', 'Chat: Switch to Ask Mode'],
  ['chat.modeAgent', 'Chat: Switch to Agent Mode'],
  ['chat.modePlan', 'Chat: Switch to Plan Mode (research first, always proposes edits)'],
  ['chat.modeDebug', 'Chat: Switch to Debug Mode (reproduce → isolate → diagnose → fix)'],
  ['editor.format', 'Editor: Format Document'],
  ['editor.organizeImports', 'Editor: Organize Imports'],
  ['selection.addPrevious', 'Selection: Add Previous Occurrence'],
  ['selection.duplicate', 'Selection: Duplicate Selection'],
  ['file.newTextFile', 'File: New Text File…'],
  ['file.saveAs', 'File: Save As…'],
  ['file.saveAll', 'File: Save All'],
  ['file.revert', 'File: Revert File'],
  ['file.toggleAutoSave', 'File: Toggle Auto Save'],
  ['view.toggleWordWrap', 'View: Toggle Word Wrap'],
  ['view.wordWrapBounded', 'View: Word Wrap: Bounded'],
  ['view.toggleMinimap', 'View: Toggle Minimap'],
  ['view.toggleTheme', 'View: Toggle Light/Dark Theme'],
  ['view.toggleZen', 'View: Toggle Zen Mode'],
  ['view.toggleCentered', 'View: Toggle Centered Layout'],
  ['view.toggleSideBar', 'View: Toggle Side Bar', 'Ctrl+B'],
  ['view.toggleStatusBar', 'View: Toggle Status Bar'],
  ['editor.toggleLigatures', 'Editor: Toggle Font Ligatures'],
  ['view.toggleWhitespace', 'View: Toggle Render Whitespace'],
  ['view.toggleControlChars', 'View: Toggle Render Control Characters'],
  ['editor.acceptNextWord', 'Editor: Accept Next Word of Suggestion'],
  ['view.toggleStickyScroll', 'View: Toggle Sticky Scroll'],
  ['view.zoomIn', 'View: Zoom In'],
  ['view.zoomOut', 'View: Zoom Out'],
  ['view.resetZoom', 'View: Reset Zoom'],
  ['view.toggleFullScreen', 'View: Toggle Full Screen'],
  ['go.back', 'Go: Back', 'Ctrl+-'],
  ['go.forward', 'Go: Forward', 'Ctrl+Shift+-'],
  ['go.nextEditor', 'Go: Next Editor', 'Ctrl+Tab'],
  ['go.previousEditor', 'Go: Previous Editor', 'Ctrl+Shift+Tab'],
  ['workspace.toggleTrust', 'Workspace: Trust This Folder'],
  ['settings.setDefaultModel', 'Settings: Set Current Provider/Model as Default'],
];

export const FIXED_COMMAND_COUNT = FIXED.length;

function labelOf(id) {
  if (id === 'workspace.toggleTrust' && state.workspace.trusted) return 'Workspace: Untrust This Folder';
  return FIXED.find(([fixedId]) => fixedId === id)?.[1];
}

// Palette entries: the fixed commands, then whatever later panels add.
export function paletteCommands() {
  const fixed = FIXED.map(([id, , hint]) => ({ id, label: labelOf(id), hint, run: () => runCommand(id) }));
  const extra = extraSources.flatMap((fn) => {
    try {
      return fn() ?? [];
    } catch {
      return [];
    }
  });
  return [...fixed, ...extra];
}
