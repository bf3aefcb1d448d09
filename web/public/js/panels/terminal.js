// The terminal drawer under the editor: tabs of shells on the coordinator, each an xterm
// emulator bridged over the terminal WebSocket. Hiding the drawer keeps the shells running;
// closing a tab kills its session.
import * as api from '../api.js';
import { h, $ } from '../dom.js';
import { terminalSocketURL } from '../host.js';
import { prefs, effectiveTheme } from '../prefs.js';
import { on } from '../state.js';
import { vendorURL } from '../vendor.js';

const tabs = []; // { id, name, term, fit, socket, pane, tabEl, number }
let active = null;
let counter = 0;
let xtermModules = null;

export const isTerminalOpen = () => !$('#terminal-drawer').hidden;

function loadXterm() {
  if (!xtermModules) {
    const css = h('link', { rel: 'stylesheet', href: vendorURL('xterm/css/xterm.css') });
    document.head.appendChild(css);
    xtermModules = Promise.all([
      import(vendorURL('xterm/lib/xterm.mjs')),
      import(vendorURL('xterm-addon-fit/lib/addon-fit.mjs')),
    ]).then(([xterm, fit]) => ({ Terminal: xterm.Terminal, FitAddon: fit.FitAddon }));
  }
  return xtermModules;
}

function terminalTheme() {
  return effectiveTheme() === 'light'
    ? { background: '#ffffff', foreground: '#262833', cursor: '#5f59f0', selectionBackground: 'rgba(125,120,255,0.25)' }
    : { background: '#1b1c22', foreground: '#d9dbe4', cursor: '#9591ff', selectionBackground: 'rgba(125,120,255,0.3)' };
}

function fitActive() {
  if (!active?.fit || !isTerminalOpen()) return;
  try {
    active.fit.fit();
  } catch {
    // not laid out yet
  }
}

function select(tab) {
  active = tab;
  for (const t of tabs) {
    t.pane.hidden = t !== tab;
    t.tabEl.classList.toggle('active', t === tab);
  }
  fitActive();
  tab?.term?.focus();
}

function renameTab(tab) {
  const input = h('input', { class: 'input', value: tab.name, 'aria-label': 'Terminal name' });
  const label = tab.tabEl.querySelector('.term-name');
  const finish = (keep) => {
    if (keep && input.value.trim()) tab.name = input.value.trim();
    label.textContent = tab.name;
    input.replaceWith(label);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') finish(true);
    else if (e.key === 'Escape') {
      e.stopPropagation();
      finish(false);
    }
  });
  input.addEventListener('blur', () => finish(true), { once: true });
  label.replaceWith(input);
  input.select();
}

// The terminal's size for the shell: a binary message, which typed input (always text)
// can never be taken for.
function sendSize(tab) {
  const { socket, term } = tab;
  if (socket?.readyState !== WebSocket.OPEN || !term?.cols || !term?.rows) return;
  socket.send(new TextEncoder().encode(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows })));
}

function connect(tab) {
  terminalSocketURL(tab.id).then((url) => {
    const socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    tab.socket = socket;
    // The pane may have changed size since the start request.
    socket.onopen = () => sendSize(tab);
    socket.onmessage = (ev) => tab.term.write(typeof ev.data === 'string' ? ev.data : new Uint8Array(ev.data));
    socket.onclose = () => {
      if (!tab.closed) tab.term.write('\r\n[disconnected]\r\n');
    };
  });
}

export async function newTerminal() {
  showDrawer(true, { create: false });
  const number = ++counter;
  const pane = h('div', { class: 'term-pane' });
  const tab = { id: '', name: `Terminal ${number}`, number, pane, term: null, fit: null, socket: null, closed: false };
  tab.tabEl = h(
    'div',
    { class: 'term-tab', role: 'tab', onclick: () => select(tab), ondblclick: () => renameTab(tab) },
    h('span', { class: 'term-name' }, tab.name),
    h('button', { class: 'icon-btn', title: 'Kill Terminal', 'aria-label': `Kill ${tab.name}`, onclick: (e) => (e.stopPropagation(), closeTerminal(tab)) }, '×'),
  );
  tabs.push(tab);
  $('#terminal-tabs').appendChild(tab.tabEl);
  $('#terminal-body').appendChild(pane);
  select(tab);

  const { Terminal, FitAddon } = await loadXterm();
  const options = { fontSize: 12, cursorBlink: true, theme: terminalTheme(), fontFamily: 'ui-monospace, "SF Mono", Menlo, Consolas, "DejaVu Sans Mono", monospace' };
  if (prefs.terminal_scrollback > 0) options.scrollback = prefs.terminal_scrollback;
  tab.term = new Terminal(options);
  tab.fit = new FitAddon();
  tab.term.loadAddon(tab.fit);
  tab.term.open(pane);
  if (active === tab) select(tab);
  tab.term.onData((data) => {
    if (tab.socket?.readyState === WebSocket.OPEN) tab.socket.send(data);
  });
  tab.term.onResize(() => sendSize(tab));
  fitActive();
  try {
    const res = await api.terminal.start(prefs.terminal_shell ?? '', { cols: tab.term.cols, rows: tab.term.rows });
    tab.id = res.id;
  } catch (err) {
    pane.replaceChildren(h('div', { class: 'term-error' }, `Terminal error: ${err.message}`));
    return tab;
  }
  if (tab.closed) {
    api.terminal.kill(tab.id).catch(() => {});
    return tab;
  }
  connect(tab);
  return tab;
}

export async function closeTerminal(tab = active) {
  if (!tab) return;
  tab.closed = true;
  const i = tabs.indexOf(tab);
  tabs.splice(i, 1);
  tab.tabEl.remove();
  tab.pane.remove();
  tab.socket?.close();
  tab.term?.dispose();
  if (tab.id) api.terminal.kill(tab.id).catch((err) => console.warn('terminal kill failed:', err.message));
  if (active === tab) select(tabs[Math.min(i, tabs.length - 1)] ?? null);
  // Without terminals the drawer has nothing to show.
  if (!tabs.length) showDrawer(false);
}

export function clearTerminal() {
  active?.term?.clear();
}

export function showDrawer(show, { create = true } = {}) {
  $('#terminal-drawer').hidden = !show;
  if (show && create && !tabs.length) newTerminal();
  else if (show) requestAnimationFrame(() => {
    fitActive();
    active?.term?.focus();
  });
}

export const toggleTerminal = () => showDrawer(!isTerminalOpen());

export function initTerminal() {
  new ResizeObserver(() => fitActive()).observe($('#terminal-body'));
  on('theme', () => {
    for (const t of tabs) if (t.term) t.term.options.theme = terminalTheme();
  });
}

// Test hook: the text an emulator shows.
export function terminalText(index = tabs.indexOf(active)) {
  const term = tabs[index]?.term;
  if (!term) return '';
  const buffer = term.buffer.active;
  const lines = [];
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i)?.translateToString(true) ?? '');
  return lines.join('\n');
}
