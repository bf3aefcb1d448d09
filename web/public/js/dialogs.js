// In-page notifications, confirmations, prompts and the overlay stack they share. The
// browser's blocking dialogs are never used: they freeze the page and the desktop host
// does not show them.
import { h, $ } from './dom.js';

const stack = []; // open overlays, topmost last: { el, close }

export const overlayOpen = () => stack.length > 0;

// Shows `content` over a backdrop. Escape or a click on the backdrop calls `onDismiss`
// (default: close). Returns the close function; focus goes back where it was.
export function showOverlay(content, { onDismiss, backdropClass = 'backdrop', trapFocus = false } = {}) {
  const previous = document.activeElement;
  const backdrop = h('div', { class: backdropClass }, content);
  let closed = false;
  const entry = {
    el: backdrop,
    close() {
      if (closed) return;
      closed = true;
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      backdrop.remove();
      if (previous && previous.isConnected && typeof previous.focus === 'function') previous.focus();
    },
    dismiss: () => (onDismiss ? onDismiss() : entry.close()),
    trapFocus,
  };
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) entry.dismiss();
  });
  stack.push(entry);
  $('#overlays').appendChild(backdrop);
  return entry.close;
}

// Escape closes the topmost overlay; Tab stays inside one that traps focus.
document.addEventListener(
  'keydown',
  (e) => {
    const top = stack[stack.length - 1];
    if (!top) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      top.dismiss();
    } else if (e.key === 'Tab' && top.trapFocus) {
      const focusable = [...top.el.querySelectorAll('button, input, select, textarea, [tabindex]:not([tabindex="-1"])')].filter(
        (el) => !el.disabled && el.offsetParent !== null,
      );
      if (!focusable.length) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  },
  true,
);

export function toast(message, { kind = 'info', duration = 4500 } = {}) {
  const el = h('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' }, String(message));
  const remove = () => el.remove();
  el.addEventListener('click', remove);
  $('#toasts').appendChild(el);
  setTimeout(remove, duration);
  return remove;
}

export const toastError = (prefix, err) => toast(`${prefix}${err?.message ?? err}`, { kind: 'error', duration: 7000 });

// A dialog with a title, a message, optional detail and list, and buttons. Resolves with
// the chosen button's value, or `cancelValue` on Escape.
export function choiceDialog({ title, message, detail, items, choices, cancelValue = null }) {
  return new Promise((resolve) => {
    let close;
    const finish = (value) => {
      close();
      resolve(value);
    };
    const buttons = choices.map((c) =>
      h('button', { class: `btn ${c.primary ? 'btn-primary' : ''} ${c.danger ? 'btn-danger' : ''}`, onclick: () => finish(c.value) }, c.label),
    );
    const dialog = h(
      'div',
      { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      h('h2', {}, title),
      message ? h('p', {}, message) : null,
      detail ? h('p', { class: 'detail' }, detail) : null,
      items?.length ? h('ul', { class: 'dialog-list' }, items.map((it) => h('li', {}, it))) : null,
      h('div', { class: 'dialog-actions' }, buttons),
    );
    close = showOverlay(dialog, { onDismiss: () => finish(cancelValue), trapFocus: true });
    (buttons.find((b) => b.classList.contains('btn-primary')) ?? buttons[0])?.focus();
  });
}

export async function confirmDialog({ title, message, detail, items, okLabel = 'OK', cancelLabel = 'Cancel', danger = false }) {
  return choiceDialog({
    title,
    message,
    detail,
    items,
    cancelValue: false,
    choices: [
      { label: cancelLabel, value: false },
      { label: okLabel, value: true, primary: !danger, danger },
    ],
  });
}

// Resolves with the entered text, or null on Cancel or Escape. A multi-line prompt takes a
// text area, where Enter starts a new line instead of confirming.
export function promptDialog({ title, message, value = '', placeholder = '', okLabel = 'OK', select, multiline = false }) {
  return new Promise((resolve) => {
    let close;
    const finish = (v) => {
      close();
      resolve(v);
    };
    const input = multiline
      ? h('textarea', { class: 'input prompt-text', placeholder, spellcheck: 'false', 'aria-label': title })
      : h('input', { class: 'input', type: 'text', placeholder, spellcheck: 'false' });
    input.value = value;
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !multiline) {
        e.preventDefault();
        finish(input.value);
      }
    });
    const dialog = h(
      'div',
      { class: `dialog ${multiline ? 'dialog-wide' : ''}`, role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      h('h2', {}, title),
      message ? h('p', {}, message) : null,
      input,
      h(
        'div',
        { class: 'dialog-actions' },
        h('button', { class: 'btn', onclick: () => finish(null) }, 'Cancel'),
        h('button', { class: 'btn btn-primary', onclick: () => finish(input.value) }, okLabel),
      ),
    );
    close = showOverlay(dialog, { onDismiss: () => finish(null), trapFocus: true });
    input.focus();
    if (select) input.setSelectionRange(select[0], select[1]);
    else if (!multiline) input.select();
  });
}

// A small menu at a screen position. `items`: { label, run, danger, checked } or 'sep'.
export function contextMenu(x, y, items) {
  const menu = h('div', { class: 'menu', role: 'menu' });
  let close;
  for (const item of items) {
    if (item === 'sep') {
      menu.appendChild(h('div', { class: 'menu-sep' }));
      continue;
    }
    menu.appendChild(
      h(
        'button',
        {
          class: `menu-item ${item.danger ? 'danger' : ''}`,
          role: 'menuitem',
          onclick: () => {
            close();
            item.run();
          },
        },
        item.checked !== undefined ? h('span', { class: 'tick' }, item.checked ? '✓' : '') : null,
        item.label,
      ),
    );
  }
  close = showOverlay(menu, { backdropClass: 'menu-backdrop' });
  menu.parentElement.style.cssText = 'position:fixed;inset:0;z-index:59';
  const rect = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(x, innerWidth - rect.width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y, innerHeight - rect.height - 4))}px`;
  menu.addEventListener('keydown', (e) => {
    const buttons = [...menu.querySelectorAll('.menu-item')];
    const i = buttons.indexOf(document.activeElement);
    if (e.key === 'ArrowDown') buttons[(i + 1) % buttons.length]?.focus();
    else if (e.key === 'ArrowUp') buttons[(i - 1 + buttons.length) % buttons.length]?.focus();
    else return;
    e.preventDefault();
  });
  menu.querySelector('.menu-item')?.focus();
  return close;
}
