// The settings panels' pure logic: which nodes share a host, which topology edges pulse,
// how the activity lists filter and order, and the figures and searches the panels show.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  clockTime,
  dateOnly,
  duplicateHostIds,
  filterActivity,
  filterShortcuts,
  hitRatePercent,
  hostOf,
  mcpStatusText,
  plannerActivity,
  pulsingSourceIds,
  topologySources,
  versionLine,
} from '../../web/public/js/settings/logic.js';
import { SHORTCUTS } from '../../web/public/js/settings/shortcut_table.js';

describe('node table', () => {
  test('the host is the part before the port, brackets dropped, case folded', () => {
    const cases = [
      ['192.168.1.42:1234', '192.168.1.42'],
      ['Box.local:11434', 'box.local'],
      ['[::1]:8000', '::1'],
      ['example', 'example'],
      ['', ''],
      [undefined, ''],
    ];
    for (const [address, host] of cases) assert.equal(hostOf(address), host, String(address));
  });

  test('every node on a shared host is marked, nodes without an address never are', () => {
    const nodes = [
      { id: 'a', address: '10.0.0.5:11434' },
      { id: 'b', address: '10.0.0.5:1234' },
      { id: 'c', address: '10.0.0.6:11434' },
      { id: 'd', address: '' },
      { id: 'e', address: '' },
      { id: 'f', address: '10.0.0.50:1' }, // a longer address sharing a prefix is another host
    ];
    assert.deepEqual([...duplicateHostIds(nodes)].sort(), ['a', 'b']);
    assert.equal(duplicateHostIds([]).size, 0);
  });
});

describe('activity lists', () => {
  const records = [
    { kind: 'error', label: 'e1', timestamp: 1000 },
    { kind: 'inference', label: 'i1', timestamp: 3000 },
    { kind: 'ui_action', label: 'u1', timestamp: 2000 },
    { kind: 'error', label: 'e2', timestamp: 4000 },
    { kind: 'planning', label: 'p1', timestamp: 500 },
  ];

  test('the Developer log filters by kind and shows the newest first, at most 100', () => {
    assert.deepEqual(filterActivity(records, 'all').map((a) => a.label), ['e2', 'i1', 'u1', 'e1', 'p1']);
    assert.deepEqual(filterActivity(records, 'error').map((a) => a.label), ['e2', 'e1']);
    assert.deepEqual(filterActivity(records, 'warning'), []);
    const many = Array.from({ length: 150 }, (_, i) => ({ kind: 'error', timestamp: i }));
    const shown = filterActivity(many, 'all');
    assert.equal(shown.length, 100);
    assert.equal(shown[0].timestamp, 149);
    // The loaded list itself is left as it came.
    assert.equal(records[0].label, 'e1');
  });

  test('the Planner keeps only planning, tool, inference and error records, newest first', () => {
    const withTools = [...records, { kind: 'tool_call', label: 't1', timestamp: 3500 }, { kind: 'tool_result', label: 't2', timestamp: 3600 }, { kind: 'node_selected', label: 'n', timestamp: 9000 }];
    assert.deepEqual(plannerActivity(withTools).map((a) => a.label), ['e2', 't2', 't1', 'i1', 'e1', 'p1']);
  });

  test('a millisecond timestamp shows as the local time of day', () => {
    const oneSecondAgo = Date.now() - 1000;
    const d = new Date(oneSecondAgo);
    const [h, m, s] = clockTime(oneSecondAgo).split(':').map(Number);
    assert.deepEqual([h, m, s], [d.getHours(), d.getMinutes(), d.getSeconds()]);
    assert.match(clockTime(oneSecondAgo), /^\d\d:\d\d:\d\d$/);
    assert.equal(clockTime('not a time'), '');
  });
});

describe('planner topology', () => {
  const nodes = [
    { id: 'gpu-box', address: '10.0.0.7:11434', healthy: true, backend: 'lmstudio', tokens_in: 10, tokens_out: 20 },
    { id: 'laptop', address: '10.0.0.8:11434', healthy: false },
  ];
  const providers = [
    { name: 'openai-k1', model: 'gpt-4o-mini', has_key: true, expired: false },
    { name: 'groq-k2', model: 'llama-3.1-8b-instant', has_key: true, expired: true },
    { name: 'bare', model: 'tiny-model', has_key: false },
  ];

  test('nodes come first, then keys, at most six with the rest counted', () => {
    const many = Array.from({ length: 5 }, (_, i) => ({ id: `n${i}`, address: `10.0.1.${i}:1`, healthy: true }));
    const { sources, more } = topologySources(many, providers);
    assert.deepEqual(sources.map((s) => s.id), ['node:n0', 'node:n1', 'node:n2', 'node:n3', 'node:n4', 'provider:openai-k1']);
    assert.equal(more, 2);
    const few = topologySources(nodes, providers);
    assert.equal(few.more, 0);
    assert.deepEqual(few.sources.map((s) => s.down), [false, true, false, true, true]);
  });

  test('an edge pulses for a recent node choice or inference naming one of its words', () => {
    const now = 100_000;
    const { sources } = topologySources(nodes, providers);
    const pulsing = (records) => [...pulsingSourceIds(sources, records, now)].sort();
    const cases = [
      [[{ kind: 'node_selected', label: 'picked GPU-BOX', timestamp: now - 1000 }], ['node:gpu-box']],
      [[{ kind: 'inference', label: 'answer', node: '10.0.0.8:11434', timestamp: now }], ['node:laptop']],
      [[{ kind: 'inference', label: 'via gpt-4o-mini', timestamp: now - 4999 }], ['provider:openai-k1']],
      [[{ kind: 'inference', label: 'remote call', timestamp: now }], ['provider:bare', 'provider:groq-k2', 'provider:openai-k1']],
      [[{ kind: 'inference', label: 'hybrid race', timestamp: now }], sources.map((s) => s.id).sort()],
      [[{ kind: 'inference', label: 'local answer', timestamp: now }], ['node:gpu-box', 'node:laptop']],
      // too old, or a kind that says nothing about routing
      [[{ kind: 'inference', label: 'gpu-box', timestamp: now - 5001 }], []],
      [[{ kind: 'tool_call', label: 'gpu-box', timestamp: now }], []],
    ];
    for (const [records, expected] of cases) assert.deepEqual(pulsing(records), expected, JSON.stringify(records));
  });
});

describe('figures and searches', () => {
  test('hit rate is a percentage with one decimal', () => {
    const cases = [
      [0, '0.0%'],
      [0.5, '50.0%'],
      [2 / 3, '66.7%'],
      [1, '100.0%'],
      [undefined, '0.0%'],
    ];
    for (const [rate, text] of cases) assert.equal(hitRatePercent(rate), text);
  });

  test('an MCP server reads starting, its error, its tools or not running', () => {
    assert.equal(mcpStatusText(undefined), 'starting…');
    assert.equal(mcpStatusText({ running: false, error: 'exec: no such file', tools: 0 }), 'error: exec: no such file');
    assert.equal(mcpStatusText({ running: true, tools: 3 }), '3 tools');
    assert.equal(mcpStatusText({ running: true, tools: 1 }), '1 tool');
    assert.equal(mcpStatusText({ running: false, tools: 0 }), 'not running');
  });

  test('the version line shortens the revision and notes a modified tree', () => {
    assert.equal(versionLine({ toolchain_version: 'g++ 12.2.0', vcs_revision: '0c7bb1a9f00d', vcs_modified: true }), 'Built with g++ 12.2.0 · revision 0c7bb1a (modified)');
    assert.equal(versionLine({ toolchain_version: 'g++ 12.2.0' }), 'Built with g++ 12.2.0');
  });

  test('dates drop the unset time', () => {
    assert.equal(dateOnly('0001-01-01T00:00:00Z'), '');
    assert.equal(dateOnly('2025-03-04T10:00:00Z'), '2025-03-04');
    assert.equal(dateOnly(undefined), '');
  });

  test('the shortcut search matches labels and keys in any case', () => {
    assert.deepEqual(filterShortcuts(SHORTCUTS, 'TERMINAL').map(([l]) => l), ['Toggle Terminal', 'Clear Terminal (when open)']);
    assert.deepEqual(filterShortcuts(SHORTCUTS, 'F8').map(([l]) => l), ['Next / Previous Problem']);
    assert.equal(filterShortcuts(SHORTCUTS, '  ').length, SHORTCUTS.length);
    assert.deepEqual(filterShortcuts(SHORTCUTS, 'no such command'), []);
  });
});
