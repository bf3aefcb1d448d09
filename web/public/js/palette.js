// The one overlay behind Quick Open, the command palette and every pick list: a query box
// over a ranked list. Up and Down move, Enter runs, Escape closes.
import { h, baseName } from './dom.js';
import { showOverlay, toast } from './dialogs.js';
import { rank } from './fuzzy.js';
import { state, folderOpen } from './state.js';
import { parseQuickOpen } from './quick_open_query.js';

let closeCurrent = null;

// Shows `items` ({ label, detail, hint }) filtered by the query against `text(item)`.
// Resolves with the chosen item, or null when closed. With `source(query, show)` the items
// come from the caller (e.g. a server search) instead of being ranked here.
export function pickFromList({ placeholder, items, text = (i) => i.label, emptyText = 'No matching items', source }) {
  closeCurrent?.();
  return new Promise((resolve) => {
    let shown = [];
    let selected = 0;
    let done = false;
    const input = h('input', { class: 'input', type: 'text', placeholder, spellcheck: 'false', 'aria-label': placeholder });
    const listEl = h('div', { class: 'palette-list', role: 'listbox' });
    const box = h('div', { class: 'palette', role: 'dialog', 'aria-label': placeholder }, input, listEl);
    const finish = (item) => {
      if (done) return;
      done = true;
      close();
      closeCurrent = null;
      resolve(item);
    };
    const close = showOverlay(box, { onDismiss: () => finish(null) });
    closeCurrent = () => finish(null);

    const render = () => {
      listEl.replaceChildren(
        ...(shown.length
          ? shown.map((item, i) =>
              h(
                'div',
                {
                  class: `palette-item ${i === selected ? 'selected' : ''}`,
                  role: 'option',
                  'aria-selected': String(i === selected),
                  onmousemove: () => {
                    if (selected !== i) {
                      selected = i;
                      render();
                    }
                  },
                  onclick: () => finish(item),
                },
                h('span', { class: 'label' }, item.label),
                item.detailNode ? h('span', { class: 'detail' }, item.detailNode) : item.detail ? h('span', { class: 'detail' }, item.detail) : null,
                item.hint ? h('span', { class: 'hint' }, item.hint) : null,
              ),
            )
          : [h('div', { class: 'palette-empty' }, currentEmpty)]),
      );
      listEl.children[selected]?.scrollIntoView({ block: 'nearest' });
    };
    let currentEmpty = emptyText;
    const show = (list, empty) => {
      if (done) return;
      shown = list;
      currentEmpty = empty ?? emptyText;
      selected = 0;
      render();
    };
    const update = () => {
      if (source) source(input.value, show);
      else show(rank(items, input.value.trim(), text));
    };
    input.addEventListener('input', update);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown') selected = Math.min(shown.length - 1, selected + 1);
      else if (e.key === 'ArrowUp') selected = Math.max(0, selected - 1);
      else if (e.key === 'Enter') return e.preventDefault(), shown[selected] && finish(shown[selected]);
      else return;
      e.preventDefault();
      render();
    });
    update();
    input.focus();
  });
}

// Files ranked by name; "name:line[:column]" opens the file there, ":line" goes to a line
// of the file in the editor. Without a folder it offers to open one.
export async function quickOpen(openFile, { openFolder } = {}) {
  if (!folderOpen()) {
    if (openFolder) return openFolder();
    return toast('Open a folder first.', { kind: 'warn' });
  }
  const items = state.files.map((path) => ({ label: baseName(path), detail: path, path }));
  let asked = { text: '', line: 0, column: 0 };
  const source = (query, show) => {
    asked = parseQuickOpen(query);
    if (!asked.text && asked.line) {
      const here = state.activePath;
      if (!here) return show([], 'Open a file to go to a line in it');
      return show([{ label: `Go to line ${asked.line}${asked.column ? `, column ${asked.column}` : ''}`, detail: here, path: here }]);
    }
    const ranked = rank(items, asked.text, (i) => i.path);
    return show(asked.line ? ranked.map((i) => ({ ...i, hint: `:${asked.line}${asked.column ? `:${asked.column}` : ''}` })) : ranked, 'No matching files');
  };
  const choice = await pickFromList({ placeholder: 'Go to file by name (name:line goes to a line)', source, emptyText: 'No matching files' });
  if (choice) openFile(choice.path, asked.line ? { line: asked.line, column: asked.column || 1 } : {});
  return undefined;
}

export async function commandPalette(commands) {
  const choice = await pickFromList({ placeholder: 'Type a command', items: commands(), emptyText: 'No matching commands' });
  if (choice) await choice.run();
}
