// Building blocks the settings panels share: sections, labelled rows, load failures shown
// in place, action failures as toasts with the server's text, and buttons that wait.
import { h } from '../dom.js';
import { toastError } from '../dialogs.js';

export const section = (title, ...children) => h('section', { class: 'settings-section' }, title ? h('h3', {}, title) : null, ...children);

export const row = (label, ...controls) => h('div', { class: 'settings-row' }, h('span', { class: 'settings-label' }, label), h('div', { class: 'settings-control' }, ...controls));

export const hint = (...text) => h('p', { class: 'settings-hint' }, ...text);

export const loading = () => h('div', { class: 'empty-note' }, 'Loading…');

// A load that failed, shown where its content would have been.
export const loadFailed = (err) => h('div', { class: 'error-note load-failed' }, `Could not load: ${err?.message ?? err}`);

// Runs `load` and puts what `render` makes of its result into `el`, or the failure.
export async function fillFrom(el, load, render) {
  el.replaceChildren(loading());
  try {
    const result = await load();
    el.replaceChildren(...[render(result)].flat().filter(Boolean));
  } catch (err) {
    el.replaceChildren(loadFailed(err));
  }
}

// An action whose failure becomes a toast with the server's text; resolves true on success.
export async function act(prefix, fn) {
  try {
    await fn();
    return true;
  } catch (err) {
    toastError(prefix, err);
    return false;
  }
}

// A button that shows `busyLabel` and stays disabled until its request settles.
export function busyButton(label, run, { busyLabel = 'Verifying…', ...props } = {}) {
  const button = h('button', { class: 'btn', type: 'button', ...props }, label);
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = busyLabel;
    try {
      await run(button);
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  });
  return button;
}

export function checkbox(label, checked, onChange, props = {}) {
  const input = h('input', { type: 'checkbox', ...props });
  input.checked = Boolean(checked);
  input.addEventListener('change', () => onChange(input.checked, input));
  return h('label', { class: 'settings-check' }, input, h('span', {}, label));
}

// A select of [value, label] pairs.
export function select(options, value, onChange, props = {}) {
  const el = h('select', { class: 'select', ...props }, options.map(([v, label]) => h('option', { value: v }, label)));
  el.value = value;
  el.addEventListener('change', () => onChange(el.value, el));
  return el;
}

export const table = (headers, rows, props = {}) =>
  h('table', { class: 'settings-table', ...props }, h('thead', {}, h('tr', {}, headers.map((t) => h('th', {}, t)))), h('tbody', {}, rows));
