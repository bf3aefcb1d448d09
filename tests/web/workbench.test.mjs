// The workbench's pure rules: what Quick Open was asked, how far a pane may be dragged, and
// which explorer rows git colours.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { gitDecorations } from '../../web/public/js/git_decorations.js';
import { clampPane, PANE_DEFAULTS } from '../../web/public/js/pane_sizes.js';
import { parseQuickOpen } from '../../web/public/js/quick_open_query.js';

describe('workbench rules', () => {
  test('Quick Open reads a name, a line and a column', () => {
    const cases = [
      ['main.go', { text: 'main.go', line: 0, column: 0 }],
      ['main.go:12', { text: 'main.go', line: 12, column: 0 }],
      [' src/main.go:12:5 ', { text: 'src/main.go', line: 12, column: 5 }],
      [':7', { text: '', line: 7, column: 0 }],
      ['main.go:', { text: 'main.go', line: 0, column: 0 }],
      ['a:b.go:3', { text: 'a:b.go', line: 3, column: 0 }],
      ['main.go:x', { text: 'main.go:x', line: 0, column: 0 }],
      ['', { text: '', line: 0, column: 0 }],
    ];
    for (const [input, want] of cases) assert.deepEqual(parseQuickOpen(input), want, input);
  });

  test('a pane stays within its minimum and its share of the room', () => {
    const cases = [
      ['sidebar', 300, 1280, 300],
      ['sidebar', 10, 1280, 160], // the minimum
      ['sidebar', 900, 1280, 384], // 30 % of the room
      ['chat', 0, 1280, PANE_DEFAULTS.chat], // unset: the default
      ['chat', 360, 853, 298], // 1280 px at 150 % zoom
      ['chat', 360, 600, 210], // a room so small the share wins over the minimum
      ['terminal', 5000, 600, 420],
      ['terminal', NaN, 0, PANE_DEFAULTS.terminal], // not laid out yet
    ];
    for (const [name, wanted, room, want] of cases) assert.equal(clampPane(name, wanted, room), want, `${name} ${wanted} in ${room}`);
  });

  test('git colours changed files, their folders, and all beneath an untracked folder', () => {
    const d = gitDecorations([
      { path: 'src/a.go', index_code: '.', work_code: 'M' },
      { path: 'src/new.go', index_code: 'A', work_code: '.' },
      { path: 'gone.txt', index_code: '.', work_code: 'D' },
      { path: 'c.txt', index_code: 'R', work_code: '.' },
      { path: 'both.txt', index_code: 'U', work_code: 'U' },
      { path: 'notes/', untracked: true },
      { path: 'scratch.txt', untracked: true },
    ]);
    const cases = [
      ['src/a.go', false, 'modified'],
      ['src/new.go', false, 'added'],
      ['gone.txt', false, 'deleted'],
      ['c.txt', false, 'added'],
      ['both.txt', false, 'conflict'],
      ['scratch.txt', false, 'untracked'],
      ['notes', true, 'untracked'],
      ['notes/deep/x.md', false, 'untracked'],
      ['src', true, 'changed'],
      ['src/other.go', false, ''],
      ['notesx', true, ''],
      ['lib', true, ''],
    ];
    for (const [path, isDir, want] of cases) assert.equal(d.of(path, isDir), want, path);
    assert.equal(gitDecorations(null).of('x'), '');
  });
});
