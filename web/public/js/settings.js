// The settings window: a modal with categories on the left and one panel on the right. It
// traps Tab inside itself and returns the focus on close. Panels register themselves;
// categories without a panel yet show a short note.
import { h } from './dom.js';
import { showOverlay } from './dialogs.js';

const CATEGORIES = ['General', 'Editor', 'Workspace', 'Rules', 'Agent', 'Inference Source', 'MCP Servers', 'Activity', 'Monitoring', 'Keyboard Shortcuts', 'About'];
const panels = new Map();
let closeOpen = null;

export const registerSettingsPanel = (category, render) => panels.set(category, render);

const ABOUT = `**kilnworth** is a local-first AI coding environment: an editor, terminals, source control and a
coding agent that talk to the language models on your own machines, or to remote providers you add.

Everything this page shows comes from the coordinator it was loaded from; nothing is fetched from
anywhere else.`;

registerSettingsPanel('About', async (el) => {
  // The Markdown renderer loads on first use, not with the page.
  const { setMarkdown } = await import('./markdown.js');
  const text = h('div');
  setMarkdown(text, ABOUT);
  el.replaceChildren(text);
});

export function openSettings(category = 'General') {
  closeOpen?.();
  const nav = h('nav', { class: 'modal-nav', 'aria-label': 'Settings categories' });
  const title = h('h2');
  const content = h('div', { class: 'modal-content' });
  const show = (name) => {
    title.textContent = name;
    for (const b of nav.children) b.classList.toggle('active', b.dataset.category === name);
    const render = panels.get(name);
    if (render) render(content);
    else content.replaceChildren(h('div', { class: 'empty-note' }, `The ${name} settings are not available in this build yet.`));
  };
  for (const name of CATEGORIES) nav.appendChild(h('button', { dataset: { category: name }, onclick: () => show(name) }, name));
  const modal = h(
    'div',
    { class: 'modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Settings' },
    nav,
    h('div', { class: 'modal-main' }, h('div', { class: 'modal-head' }, title, h('button', { class: 'icon-btn', 'aria-label': 'Close settings', onclick: () => closeOpen?.() }, '×')), content),
  );
  const close = showOverlay(modal, { trapFocus: true });
  closeOpen = () => {
    closeOpen = null;
    close();
  };
  show(CATEGORIES.includes(category) ? category : 'General');
  nav.querySelector('.active')?.focus();
}
