// Pane sizes: the side bar, the chat panel and the terminal drawer are resized by dragging
// the splitter at their inner edge (a double click gives the default back) and the chat
// panel folds away like the side bar. Sizes are kept with the other preferences; each is
// held within bounds that leave the editor room, whatever the window or zoom.
import { h, $ } from './dom.js';
import { prefs, setPref } from './prefs.js';
import { on } from './state.js';
import { clampPane, PANE_DEFAULTS } from './pane_sizes.js';

// The preference, the element sized, the CSS property, and which way a drag grows it.
const PANES = {
  sidebar: { pref: 'sidebar_width', el: () => $('#sidebar'), prop: 'width', axis: 'x', sign: 1 },
  chat: { pref: 'chat_width', el: () => $('#chat-panel'), prop: 'width', axis: 'x', sign: -1 },
  terminal: { pref: 'terminal_height', el: () => $('#terminal-drawer'), prop: 'height', axis: 'y', sign: -1 },
};

// Room the panes may take: the body's width (or the centre column's height), in the
// panes' own pixels (the chrome is zoomed by the interface scale).
function room(name) {
  const scale = Number(getComputedStyle($('#app')).getPropertyValue('--ui-scale')) || 1;
  if (name === 'terminal') return $('#center').clientHeight / scale;
  return $('#body').clientWidth / scale;
}

function applySize(name) {
  const pane = PANES[name];
  const wanted = prefs[pane.pref] || PANE_DEFAULTS[name];
  pane.el().style[pane.prop] = `${clampPane(name, wanted, room(name))}px`;
}

export function applyPaneSizes() {
  for (const name of Object.keys(PANES)) applySize(name);
  $('#app').classList.toggle('chat-hidden', Boolean(prefs.chat_hidden));
}

function splitter(name) {
  const pane = PANES[name];
  const el = h('div', {
    class: `splitter splitter-${pane.axis}`,
    role: 'separator',
    'aria-orientation': pane.axis === 'x' ? 'vertical' : 'horizontal',
    'aria-label': `Resize ${name === 'sidebar' ? 'side bar' : name === 'chat' ? 'chat panel' : 'terminal'}`,
    dataset: { pane: name },
    title: 'Drag to resize; double-click for the default size',
  });
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    el.setPointerCapture(e.pointerId);
    el.classList.add('dragging');
    const scale = Number(getComputedStyle($('#app')).getPropertyValue('--ui-scale')) || 1;
    const start = pane.axis === 'x' ? e.clientX : e.clientY;
    const startSize = pane.el().getBoundingClientRect()[pane.prop] / scale;
    let size = startSize;
    const move = (ev) => {
      const delta = ((pane.axis === 'x' ? ev.clientX : ev.clientY) - start) / scale;
      size = clampPane(name, startSize + pane.sign * delta, room(name));
      pane.el().style[pane.prop] = `${size}px`;
    };
    const up = () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
      el.classList.remove('dragging');
      setPref(pane.pref, Math.round(size));
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  });
  el.addEventListener('dblclick', () => setPref(pane.pref, 0));
  return el;
}

export const toggleChatPanel = () => setPref('chat_hidden', !prefs.chat_hidden);

export function initPanes() {
  $('#sidebar').after(splitter('sidebar'));
  $('#chat-panel').before(splitter('chat'));
  $('#terminal-drawer').prepend(splitter('terminal'));
  // The chat panel's header folds it away; the activity bar brings it back.
  $('#chat-panel .panel-header').append(
    h('button', { class: 'icon-btn chat-hide', title: 'Hide Chat', 'aria-label': 'Hide Chat', onclick: toggleChatPanel }, '×'),
  );
  on('prefs', applyPaneSizes);
  // A smaller window (or a larger zoom) takes the panes back within bounds.
  window.addEventListener('resize', applyPaneSizes);
  applyPaneSizes();
}
