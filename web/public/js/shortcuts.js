// Keyboard shortcuts handled by the page. Cmd means Cmd or Ctrl unless marked; they are
// caught before the editor sees them, so they work wherever the focus is.
import { overlayOpen } from './dialogs.js';
import { runCommand } from './commands.js';
import { inZen, setZen } from './layout.js';
import { isTerminalOpen } from './panels/terminal.js';
import { state } from './state.js';
import { isServedPath } from './languages.js';

// A browser keeps Ctrl+W for closing its own tab; a page running as an installed app (or
// in the desktop host) gets it, so there it closes the editor as well as Alt+W does.
const ownsCtrlW = () => Boolean(window.go) || Boolean(window.matchMedia?.('(display-mode: standalone)').matches);

// Returns the command for a key event, or null.
export function commandFor(e) {
  const mod = e.metaKey || e.ctrlKey;
  const key = e.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  if (e.ctrlKey && e.metaKey && lower === 'f') return 'view.toggleFullScreen';
  if (e.altKey && !mod && !e.shiftKey && e.code === 'KeyW') return 'file.closeEditor';
  if (mod && !e.altKey && !e.shiftKey && lower === 'w' && ownsCtrlW()) return 'file.closeEditor';
  if (e.ctrlKey && !e.altKey && !e.metaKey && e.code === 'Backquote') return 'view.toggleTerminal';
  if (e.ctrlKey && !e.altKey && !e.metaKey && key === 'Tab') return e.shiftKey ? 'go.previousEditor' : 'go.nextEditor';
  // Ctrl only: navigation back and forward.
  if (e.ctrlKey && !e.metaKey && !e.altKey && (e.code === 'Minus' || key === '-' || key === '_')) return e.shiftKey ? 'go.forward' : 'go.back';
  // Cmd only: editor font size.
  if (e.metaKey && !e.ctrlKey && !e.altKey) {
    if (key === '=' || key === '+') return 'editor.fontBigger';
    if (key === '-') return 'editor.fontSmaller';
    if (key === '0') return 'editor.fontReset';
  }
  if (mod && e.altKey && key === 'ArrowRight') return 'go.nextEditor';
  if (mod && e.altKey && key === 'ArrowLeft') return 'go.previousEditor';
  if (mod && !e.altKey) {
    if (e.shiftKey) {
      if (lower === 'p') return 'view.commandPalette';
      if (lower === 'f') return 'view.search';
      if (lower === 'e') return 'view.explorer';
      if (lower === 'g') return 'view.sourceControl';
      if (lower === 'm') return 'view.problems';
      if (lower === 'h') return 'edit.replaceInFiles';
    } else {
      if (lower === 'p') return 'go.toFile';
      if (lower === 'g') return 'go.toLine';
      if (lower === 'k' && isTerminalOpen()) return 'terminal.clear';
      if (lower === 'b') return 'view.toggleSideBar';
      if (lower === 's') return 'file.save';
    }
  }
  if (!mod && !e.altKey && key === 'F8') return e.shiftKey ? 'go.previousProblem' : 'go.nextProblem';
  if (!mod && !e.altKey && !e.shiftKey && key === 'F2' && isServedPath(state.activePath) && state.editor?.hasTextFocus()) return 'lsp.rename';
  return null;
}

export function initShortcuts() {
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Escape' && inZen() && !overlayOpen()) {
        setZen(false);
        e.preventDefault();
        return;
      }
      // Dialogs and the palette own the keyboard while they are open.
      if (overlayOpen()) return;
      const command = commandFor(e);
      if (!command) return;
      // In the terminal, Ctrl+letter belongs to the shell (Ctrl+P is history, Ctrl+B moves
      // back); only clearing and hiding the terminal stay with the page there.
      const inTerminal = document.activeElement?.closest?.('#terminal-drawer');
      const pageKeepsInTerminal = command === 'terminal.clear' || command === 'view.toggleTerminal';
      if (inTerminal && e.ctrlKey && !e.metaKey && !e.shiftKey && !e.altKey && e.key.length === 1 && !pageKeepsInTerminal) return;
      e.preventDefault();
      e.stopPropagation();
      runCommand(command);
    },
    true,
  );
}
