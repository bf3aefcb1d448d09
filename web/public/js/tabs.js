// The tab strip. Tabs keep their open order; pinned ones are shown first.
import { h, $, baseName } from './dom.js';
import { contextMenu } from './dialogs.js';
import * as docs from './docs.js';
import { closeTab, openFile } from './files.js';
import { copyText, revealInFinder } from './host.js';
import { state, on, emit } from './state.js';

export const displayOrder = () => [
  ...state.tabs.filter((p) => state.pinned.has(p)),
  ...state.tabs.filter((p) => !state.pinned.has(p)),
];

export function togglePin(path) {
  if (state.pinned.has(path)) state.pinned.delete(path);
  else state.pinned.add(path);
  emit('tabs');
}

const absolutePath = (path) => `${state.workspace.root}/${path}`;

function tabMenu(e, path) {
  e.preventDefault();
  contextMenu(e.clientX, e.clientY, [
    { label: state.pinned.has(path) ? 'Unpin' : 'Pin', run: () => togglePin(path) },
    'sep',
    { label: 'Close', run: () => closeTab(path) },
    {
      label: 'Close Others',
      run: async () => {
        for (const p of state.tabs.filter((t) => t !== path)) if (!(await closeTab(p))) break;
      },
    },
    'sep',
    { label: 'Copy Path', run: () => copyText(absolutePath(path)) },
    { label: 'Reveal in Finder', run: () => revealInFinder(absolutePath(path)) },
  ]);
}

function render() {
  const strip = $('#tabstrip');
  const order = displayOrder();
  // Two open files of the same name show their folder next to the name.
  const counts = new Map();
  for (const p of order) counts.set(baseName(p), (counts.get(baseName(p)) ?? 0) + 1);
  strip.replaceChildren(
    ...order.map((path) => {
      const name = baseName(path);
      const dir = path.slice(0, Math.max(0, path.length - name.length - 1));
      const tab = h(
        'div',
        {
          class: `tab ${path === state.activePath ? 'active' : ''} ${docs.isDirty(path) ? 'dirty' : ''} ${state.pinned.has(path) ? 'pinned' : ''}`,
          role: 'tab',
          title: path,
          'aria-selected': String(path === state.activePath),
          dataset: { path },
          onclick: () => openFile(path),
          onauxclick: (e) => {
            if (e.button === 1) closeTab(path);
          },
          oncontextmenu: (e) => tabMenu(e, path),
        },
        state.pinned.has(path) ? h('span', { class: 'tab-pin', title: 'Pinned' }, '📌') : null,
        h('span', { class: 'tab-name' }, name),
        counts.get(name) > 1 && dir ? h('span', { class: 'muted tab-dir' }, dir) : null,
        h(
          'button',
          {
            class: 'tab-close',
            title: 'Close',
            'aria-label': `Close ${name}`,
            onclick: (e) => {
              e.stopPropagation();
              closeTab(path);
            },
          },
          h('span', {}, '×'),
        ),
      );
      return tab;
    }),
  );
  strip.querySelector('.tab.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

export function initTabs() {
  on('tabs', render);
  on('active', render);
  on('dirty', render);
  render();
}
