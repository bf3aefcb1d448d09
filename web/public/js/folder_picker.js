// The page's own folder picker, for a plain browser (the desktop host has a native one):
// a path field that completes folder names as it is typed, the folders of the field's
// folder to browse (from the home folder down), and the recent folders. It lists folder
// names only; the coordinator decides which folders can be listed.
import * as api from './api.js';
import { h, baseName, debounce } from './dom.js';
import { showOverlay } from './dialogs.js';
import { chosenFolder, commonStart, joinFolder, matchingFolders, splitTyped } from './folder_paths.js';

let lastFolder = ''; // where the previous pick was made, to start there again

// Resolves with the absolute path of the chosen folder, or null when cancelled.
export function pickFolderInPage({ recent = [], trusted = [] } = {}) {
  return new Promise((resolve) => {
    let close;
    let done = false;
    let home = '';
    let listed = { path: '', folders: [], parent: '' }; // the folder whose names are shown
    let shown = [];
    let selected = -1;
    let seq = 0;

    const input = h('input', { class: 'input picker-path', type: 'text', spellcheck: 'false', autocomplete: 'off', 'aria-label': 'Folder path', placeholder: '/path/to/folder' });
    const hidden = h('input', { type: 'checkbox', 'aria-label': 'Show hidden folders' });
    const list = h('div', { class: 'picker-list', role: 'listbox', 'aria-label': 'Folders' });
    const status = h('div', { class: 'picker-status muted' });
    const openButton = h('button', { class: 'btn btn-primary', onclick: () => finish(chosenFolder(input.value, home)) }, 'Open');
    const recentList = recent.length
      ? h(
          'div',
          { class: 'picker-recent' },
          h('div', { class: 'picker-heading' }, 'Recent'),
          recent.slice(0, 8).map((path) =>
            h(
              'button',
              { class: 'recent-item', title: path, onclick: () => finish(path) },
              h('span', { class: 'recent-name' }, baseName(path)),
              h('span', { class: 'recent-path' }, path),
              trusted.includes(path) ? h('span', { class: 'pill trusted' }, 'trusted') : null,
            ),
          ),
        )
      : null;

    const finish = (path) => {
      if (done) return;
      done = true;
      close();
      if (path) lastFolder = path;
      resolve(path || null);
    };

    const render = () => {
      const rows = [];
      if (listed.parent) {
        rows.push(h('div', { class: 'picker-item picker-up', role: 'option', onclick: () => browse(listed.parent) }, '↑ ', h('span', {}, '..')));
      }
      shown.forEach((name, i) =>
        rows.push(
          h(
            'div',
            {
              class: `picker-item ${i === selected ? 'selected' : ''}`,
              role: 'option',
              'aria-selected': String(i === selected),
              title: joinFolder(listed.path, name),
              onclick: () => browse(joinFolder(listed.path, name)),
              ondblclick: () => finish(joinFolder(listed.path, name)),
            },
            h('span', { class: 'picker-icon', 'aria-hidden': 'true' }, '▸'),
            h('span', {}, name),
          ),
        ),
      );
      if (!shown.length && listed.path) rows.push(h('div', { class: 'palette-empty' }, 'No folders here'));
      list.replaceChildren(...rows);
      list.querySelector('.picker-item.selected')?.scrollIntoView({ block: 'nearest' });
    };

    // Lists the folder part of the field and filters by the rest.
    const refresh = async () => {
      const { dir, prefix } = splitTyped(input.value);
      const want = chosenFolder(dir || '~', home);
      const mine = ++seq;
      if (want !== listed.path || hidden.checked !== listed.hidden) {
        let res;
        try {
          res = await api.folders(want, hidden.checked);
        } catch (err) {
          if (mine !== seq) return;
          listed = { path: '', folders: [], parent: '' };
          shown = [];
          status.textContent = err.status === 403 ? `${err.message}. Type the folder's full path and press Open.` : err.message;
          render();
          return;
        }
        if (mine !== seq) return;
        home = res.home || home;
        listed = { path: res.path, folders: api.list(res.folders), parent: res.parent ?? '', hidden: hidden.checked, truncated: res.truncated };
      }
      shown = matchingFolders(listed.folders, prefix);
      selected = prefix && shown.length ? 0 : -1;
      status.textContent = listed.truncated ? 'Only the first folders are shown; type more of the name.' : '';
      render();
    };
    const refreshSoon = debounce(refresh, 120);

    const browse = (path) => {
      input.value = path === '/' ? '/' : `${path}/`;
      input.focus();
      refresh();
    };

    input.addEventListener('input', refreshSoon);
    hidden.addEventListener('change', () => refresh());
    input.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (!shown.length) return;
        selected = e.key === 'ArrowDown' ? Math.min(shown.length - 1, selected + 1) : Math.max(0, selected - 1);
        render();
      } else if (e.key === 'Tab' && !e.shiftKey) {
        // Completes as far as the matching names agree; one match steps into it.
        const { prefix } = splitTyped(input.value);
        if (!shown.length || !listed.path) return;
        e.preventDefault();
        const start = shown.length === 1 ? shown[0] : commonStart(shown);
        if (shown.length === 1) browse(joinFolder(listed.path, start));
        else if (start.length > prefix.length) {
          input.value = `${joinFolder(listed.path, start)}`;
          refresh();
        }
      } else if (e.key === 'Enter') {
        e.preventDefault();
        refreshSoon.cancel();
        const { prefix } = splitTyped(input.value);
        if (selected >= 0 && shown[selected] && prefix !== shown[selected]) browse(joinFolder(listed.path, shown[selected]));
        else finish(chosenFolder(input.value, home));
      }
    });

    const dialog = h(
      'div',
      { class: 'dialog picker', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Open Folder' },
      h('h2', {}, 'Open Folder'),
      h('p', { class: 'muted' }, 'Type a path (Tab completes) or pick a folder below.'),
      input,
      status,
      list,
      h('label', { class: 'picker-hidden' }, hidden, ' Show hidden folders'),
      recentList,
      h('div', { class: 'dialog-actions' }, h('button', { class: 'btn', onclick: () => finish(null) }, 'Cancel'), openButton),
    );
    close = showOverlay(dialog, { onDismiss: () => finish(null), trapFocus: true });
    input.value = lastFolder ? `${lastFolder}/` : '~/';
    input.focus();
    refresh().then(() => {
      // Show where "~" led.
      if (!done && input.value === '~/' && home) input.value = `${home}/`;
    });
  });
}
