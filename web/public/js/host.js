// The desktop host bridge. Inside the desktop webview the host exposes window.go.main.App
// and window.runtime.EventsOn; in a plain browser tab neither exists and every function
// falls back. Each function is tested for before it is used.
import { toast } from './dialogs.js';

const app = () => window.go?.main?.App;
export const hasHost = (fn) => typeof app()?.[fn] === 'function';
export const inDesktopHost = () => Boolean(app());

async function call(fn, ...args) {
  return app()[fn](...args);
}

// Absolute path of the folder chosen in the host's native picker, or '' when the user
// cancelled. Null when there is no native picker (a plain browser: the page has its own).
export async function pickFolder() {
  if (!hasHost('PickFolder')) return null;
  return (await call('PickFolder')) || '';
}

let appPathsPromise = null;
// The coordinator's own port when the host knows it (cached after the first call).
export async function coordinatorPort() {
  if (!hasHost('GetAppPaths')) return null;
  appPathsPromise ??= call('GetAppPaths').catch(() => null);
  const paths = await appPathsPromise;
  return paths?.port ? Number(paths.port) : null;
}

// WebSocket address of a terminal session. The host's request pipeline cannot carry
// WebSockets, so inside it terminals go straight to the coordinator on loopback.
export async function terminalSocketURL(id) {
  const path = `/api/terminal/${encodeURIComponent(id)}`;
  const port = await coordinatorPort();
  if (port) return `ws://127.0.0.1:${port}${path}`;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${path}`;
}

export async function coordinatorStatus() {
  if (!hasHost('CoordinatorStatus')) return null;
  return call('CoordinatorStatus');
}

export function setSystemTheme(dark) {
  if (hasHost('SetSystemTheme')) call('SetSystemTheme', dark).catch(() => {});
}

export async function revealInFinder(absPath) {
  if (hasHost('RevealInFinder')) {
    await call('RevealInFinder', absPath);
    return;
  }
  await copyText(absPath);
  toast(`Copied path: ${absPath}`);
}

export async function toggleFullscreen() {
  if (hasHost('ToggleFullscreen')) return call('ToggleFullscreen');
  if (document.fullscreenElement) return document.exitFullscreen();
  return document.documentElement.requestFullscreen?.();
}

export function closeWindow() {
  if (hasHost('CloseWindow')) return call('CloseWindow');
  toast('Close Window requires the kilnworth desktop app.', { kind: 'warn' });
  return null;
}

export function openExternalURL(url) {
  if (hasHost('OpenExternalURL')) return call('OpenExternalURL', url);
  window.open(url, '_blank', 'noopener');
  return null;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without clipboard permission (plain http on another host) fall back to a selection copy.
    const area = document.createElement('textarea');
    area.value = text;
    area.style.cssText = 'position:fixed;opacity:0';
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

// Host menu events, each mapped to the command with the same action.
export const MENU_EVENTS = {
  'menu:new-file': 'file.newTextFile',
  'menu:open-folder': 'file.openFolder',
  'menu:open-recent': 'file.openRecent',
  'menu:save': 'file.save',
  'menu:save-as': 'file.saveAs',
  'menu:save-all': 'file.saveAll',
  'menu:revert-file': 'file.revert',
  'menu:toggle-auto-save': 'file.toggleAutoSave',
  'menu:close-editor': 'file.closeEditor',
  'menu:close-folder': 'file.closeFolder',
  'menu:close-window': 'file.closeWindow',
  'menu:replace-in-files': 'edit.replaceInFiles',
  'menu:copy-as-plain-text': 'edit.copyPlain',
  'menu:copy-as-html': 'edit.copyHTML',
  'menu:command-palette': 'view.commandPalette',
  'menu:explorer': 'view.explorer',
  'menu:search': 'view.search',
  'menu:source-control': 'view.sourceControl',
  'menu:problems': 'view.problems',
  'menu:toggle-terminal': 'view.toggleTerminal',
  'menu:word-wrap': 'view.toggleWordWrap',
  'menu:minimap': 'view.toggleMinimap',
  'menu:settings': 'view.openSettings',
  'menu:fullscreen': 'view.toggleFullScreen',
  'menu:zen-mode': 'view.toggleZen',
  'menu:centered-layout': 'view.toggleCentered',
  'menu:toggle-sidebar': 'view.toggleSideBar',
  'menu:toggle-statusbar': 'view.toggleStatusBar',
  'menu:quick-open': 'go.toFile',
  'menu:go-to-line': 'go.toLine',
  'menu:last-edit-location': 'go.lastEdit',
  'menu:go-to-symbol': 'go.toSymbol',
  'menu:next-problem': 'go.nextProblem',
  'menu:previous-problem': 'go.previousProblem',
  'menu:next-change': 'go.nextChange',
  'menu:previous-change': 'go.previousChange',
  'menu:nav-back': 'go.back',
  'menu:nav-forward': 'go.forward',
  'menu:next-editor': 'go.nextEditor',
  'menu:previous-editor': 'go.previousEditor',
  'menu:new-terminal': 'terminal.new',
  'menu:clear-terminal': 'terminal.clear',
  'menu:shortcuts': 'help.shortcuts',
  'menu:agent-safety-docs': 'help.agentSafety',
  'menu:setup-guide': 'help.setupGuide',
  'menu:coordinator-health': 'help.health',
  'menu:about': 'help.about',
  'menu:view-license': 'help.license',
  'menu:release-notes': 'help.releaseNotes',
};

// Subscribes to the host's menu and supervisor events (nothing happens in a browser).
export function listenToHost(runCommand, onCoordinatorEvent) {
  const eventsOn = window.runtime?.EventsOn;
  if (typeof eventsOn !== 'function') return;
  for (const [event, command] of Object.entries(MENU_EVENTS)) eventsOn(event, () => runCommand(command));
  eventsOn('coordinator:restarting', (data) => {
    const info = data ?? {};
    toast(`Coordinator restarting (restart ${info.restarts ?? '?'}): ${info.error ?? 'unknown error'}`, { kind: 'error' });
    onCoordinatorEvent?.();
  });
  eventsOn('coordinator:up', () => {
    toast('Coordinator is up.', { kind: 'success' });
    onCoordinatorEvent?.();
  });
}
