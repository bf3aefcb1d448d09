// The settings window: a modal with categories on the left and one panel on the right. It
// traps Tab inside itself and returns the focus on close. Panels live in ./settings/ and
// register themselves; every panel reloads when its category opens, and whatever it left
// running (the planner's poll) stops when the category is left or the window closes.
import { h } from './dom.js';
import { showOverlay } from './dialogs.js';
import { loadFailed } from './settings/common.js';
import { panels } from './settings/registry.js';
import './settings/index.js';

export { registerSettingsPanel } from './settings/registry.js';

export const CATEGORIES = [
  'General',
  'Workspace',
  'Rules',
  'MCP',
  'Inference Source',
  'Agent',
  'Planner',
  'Editor',
  'Developer',
  'Keyboard Shortcuts',
  'About',
];

let closeOpen = null;

export const closeSettings = () => closeOpen?.();
export const settingsOpen = () => closeOpen !== null;

// `options` go to the panel (About takes { license: true } to show the licence open).
export function openSettings(category = 'General', options = {}) {
  closeOpen?.();
  const nav = h('nav', { class: 'modal-nav', 'aria-label': 'Settings categories' });
  const title = h('h2');
  const content = h('div', { class: 'modal-content' });
  let current = null; // { left, leave } of the panel on show

  const leaveCurrent = () => {
    if (!current) return;
    current.left = true;
    try {
      current.leave?.();
    } catch (err) {
      console.warn('settings panel cleanup failed:', err);
    }
    current = null;
  };

  const show = (name, panelOptions = {}) => {
    leaveCurrent();
    title.textContent = name;
    for (const b of nav.children) b.classList.toggle('active', b.dataset.category === name);
    const el = h('div', { class: 'settings-panel', dataset: { panel: name } });
    content.replaceChildren(el);
    content.scrollTop = 0;
    const render = panels.get(name);
    if (!render) {
      el.appendChild(h('div', { class: 'empty-note' }, `The ${name} settings are not available in this build yet.`));
      return;
    }
    const shown = { left: false, leave: null };
    current = shown;
    Promise.resolve()
      .then(() => render(el, panelOptions))
      .then((leave) => {
        if (typeof leave !== 'function') return;
        if (shown.left) leave();
        else shown.leave = leave;
      })
      .catch((err) => el.replaceChildren(loadFailed(err)));
  };

  for (const name of CATEGORIES) nav.appendChild(h('button', { dataset: { category: name }, onclick: () => show(name) }, name));
  const modal = h(
    'div',
    { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Settings' },
    nav,
    h('div', { class: 'modal-main' }, h('div', { class: 'modal-head' }, title, h('button', { class: 'icon-btn', 'aria-label': 'Close settings', onclick: () => closeOpen?.() }, '×')), content),
  );
  const close = showOverlay(modal, { trapFocus: true, onDismiss: () => closeOpen?.() });
  closeOpen = () => {
    closeOpen = null;
    leaveCurrent();
    close();
  };
  show(CATEGORIES.includes(category) ? category : 'General', options);
  nav.querySelector('.active')?.focus();
}
