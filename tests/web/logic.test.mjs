// The web client's pure logic, run in Node straight from the embedded sources: Quick Open
// and palette ranking, navigation history and the breadcrumb's symbol choice.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { fuzzyScore, rank } from '../../web/public/js/fuzzy.js';
import { createHistory } from '../../web/public/js/navigation.js';

describe('fuzzy ranking', () => {
  test('consecutive matches outrank scattered ones, shorter candidates break ties', () => {
    const files = ['a/b/p.go', 'src/apps/main.go', 'app.go', 'xap.go'];
    assert.deepEqual(rank(files, 'ap', (f) => f), ['app.go', 'xap.go', 'src/apps/main.go', 'a/b/p.go']);
    assert.ok(fuzzyScore('ap', 'app.go') > fuzzyScore('ap', 'a/b/p.go'));
  });

  test('every query character must occur in order, case-insensitively', () => {
    const cases = [
      ['MG', 'main.go', true],
      ['gm', 'main.go', false],
      ['main.goo', 'main.go', false],
      ['', 'anything', true],
    ];
    for (const [query, candidate, matches] of cases) assert.equal(fuzzyScore(query, candidate) !== null, matches, `${query} in ${candidate}`);
  });

  test('an empty query keeps the order; at most 50 are shown', () => {
    const many = Array.from({ length: 80 }, (_, i) => `file${i}.txt`);
    assert.deepEqual(rank(many, '', (f) => f), many.slice(0, 50));
    assert.equal(rank(many, 'file', (f) => f).length, 50);
  });
});

describe('navigation history', () => {
  test('a stop near the top stop in the same file is not recorded', () => {
    const h = createHistory();
    h.record('a.go', 10);
    h.record('a.go', 14); // within 5 lines
    h.record('a.go', 16);
    h.record('b.go', 16);
    assert.equal(h.size, 3);
    assert.deepEqual(h.back(), { path: 'a.go', line: 16 });
    assert.deepEqual(h.back(), { path: 'a.go', line: 10 });
    assert.equal(h.back(), null);
    assert.deepEqual(h.forward(), { path: 'a.go', line: 16 });
  });

  test('a new jump drops the forward part; at most 100 stops are kept', () => {
    const h = createHistory();
    for (let i = 0; i < 120; i++) h.record(`f${i}.go`, 1);
    assert.equal(h.size, 100);
    h.back();
    h.back();
    h.record('new.go', 1);
    assert.equal(h.forward(), null);
    assert.deepEqual(h.back(), { path: 'f117.go', line: 1 });
  });

  test('renamed paths keep their stops', () => {
    const h = createHistory();
    h.record('old/a.go', 1);
    h.record('b.go', 1);
    h.rename('old', 'new');
    assert.deepEqual(h.back(), { path: 'new/a.go', line: 1 });
  });
});
