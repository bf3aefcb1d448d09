// The search panel's rules: what the coordinator is asked, how matches are marked and cut,
// and which lines a replace changes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { changedLines, expandReplacement, matchRuns, pageMatcher, previewRuns, serverPattern, serverReplacement } from '../../web/public/js/panels/search_logic.js';

describe('search rules', () => {
  test('literal text is sent escaped; whole words bound only their word ends', () => {
    const cases = [
      ['Sum(', {}, 'Sum\\('],
      ['a + b', {}, 'a \\+ b'],
      ['x.y[0]{1}^$|?*\\', {}, 'x\\.y\\[0\\]\\{1\\}\\^\\$\\|\\?\\*\\\\'],
      ['Sum(', { wholeWord: true }, '\\bSum\\('],
      ['(a)', { wholeWord: true }, '\\(a\\)'],
      ['count', { wholeWord: true }, '\\bcount\\b'],
      ['a|b', { regex: true }, 'a|b'],
      ['a|b', { regex: true, wholeWord: true }, '\\b(?:a|b)\\b'],
    ];
    for (const [q, o, want] of cases) assert.equal(serverPattern(q, o), want, q);
    assert.equal(serverReplacement('$1 costs $5', {}), '$$1 costs $$5');
    assert.equal(serverReplacement('$1', { regex: true }), '$1');
  });

  test('the page marks what the coordinator found', () => {
    const re = pageMatcher('Sum(', {});
    assert.deepEqual(matchRuns('x := Sum(a) + sum(b)', re), [
      { text: 'x := ', match: false },
      { text: 'Sum(', match: true },
      { text: 'a) + ', match: false },
      { text: 'sum(', match: true },
      { text: 'b)', match: false },
    ]);
    assert.deepEqual(matchRuns('Sum(', pageMatcher('sum(', { caseSensitive: true })), [{ text: 'Sum(', match: false }]);
    assert.deepEqual(matchRuns('counter count', pageMatcher('count', { wholeWord: true })).filter((r) => r.match).length, 1);
    assert.equal(pageMatcher('(?P<x>a)', { regex: true }), null, 'a pattern only the coordinator knows');
    assert.deepEqual(matchRuns('abc', null), [{ text: 'abc', match: false }]);
    // Empty matches mark nothing and end.
    assert.deepEqual(matchRuns('ab', pageMatcher('x*', { regex: true })), [{ text: 'ab', match: false }]);
  });

  test('a long line is cut before its match so the match shows', () => {
    const line = `${'x'.repeat(100)} the Needle and more`;
    const runs = previewRuns(line, pageMatcher('needle', {}), { before: 10 });
    assert.equal(runs[0].text, '…xxxxx the ');
    assert.equal(runs[1].text, 'Needle');
    assert.deepEqual(previewRuns('short Needle', pageMatcher('needle', {})).map((r) => r.text), ['short ', 'Needle']);
  });

  test('replacements expand as the coordinator expands them and list the lines they change', () => {
    const re = pageMatcher('(\\w+)@(?<host>\\w+)', { regex: true });
    const m = re.exec('bob@example');
    assert.equal(expandReplacement('$2/$1/${1}x/$$/${host}/$9', m), 'example/bob/bobx/$/example/');
    const text = 'total := Sum(a)\nnothing here\nx := Sum(b) + Sum(c)\n';
    assert.deepEqual(changedLines(text, pageMatcher('Sum(', {}), 'Add('), [
      { line: 1, before: 'total := Sum(a)', after: 'total := Add(a)' },
      { line: 3, before: 'x := Sum(b) + Sum(c)', after: 'x := Add(b) + Add(c)' },
    ]);
    assert.equal(changedLines(text, pageMatcher('Sum(', {}), 'X', { limit: 1 }).length, 1);
  });
});
