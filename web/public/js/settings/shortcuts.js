// Keyboard Shortcuts: the table of keys the page, the desktop menu and the editor answer to,
// with a search box over it.
import { h } from '../dom.js';
import { table } from './common.js';
import { filterShortcuts } from './logic.js';
import { SHORTCUTS } from './shortcut_table.js';
import { registerSettingsPanel } from './registry.js';

registerSettingsPanel('Keyboard Shortcuts', (el) => {
  const body = h('div');
  const search = h('input', { class: 'input', type: 'search', placeholder: 'Search shortcuts', spellcheck: 'false', 'aria-label': 'Search shortcuts' });
  const render = () => {
    const rows = filterShortcuts(SHORTCUTS, search.value);
    body.replaceChildren(
      rows.length
        ? table(['Command', 'Keys'], rows.map(([label, keys]) => h('tr', { class: 'shortcut-row' }, h('td', {}, label), h('td', {}, h('kbd', {}, keys)))))
        : h('div', { class: 'empty-note' }, 'No shortcut matches.'),
    );
  };
  search.addEventListener('input', render);
  render();
  el.replaceChildren(search, body);
  search.focus();
});
