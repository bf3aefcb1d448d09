// GET /metrics read by a Prometheus text-format parser, as a scraper would read it: every
// series present, with its help text, its type and a value that moves with the system.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import parsePrometheusTextFormat from 'parse-prometheus-text-format';

import { startStack } from './support.mjs';

const testTimeout = { timeout: 20_000 };

const series = {
  kilnworth_nodes_total: ['GAUGE', 'Total registered nodes.'],
  kilnworth_nodes_healthy: ['GAUGE', 'Currently healthy nodes.'],
  kilnworth_cache_size: ['GAUGE', 'Entries currently in the response cache.'],
  kilnworth_cache_hits_total: ['COUNTER', 'Cache hits since start.'],
  kilnworth_cache_misses_total: ['COUNTER', 'Cache misses since start.'],
  kilnworth_cache_hit_rate: ['GAUGE', 'Cache hit rate (0-1).'],
  kilnworth_tool_calls_total: ['COUNTER', 'Tool executions by tool name.'],
};

describe('metrics through a Prometheus text-format parser', () => {
  let stack;

  before(async () => {
    stack = await startStack();
  }, testTimeout);

  after(async () => {
    await stack?.stop();
  }, testTimeout);

  const scrape = async () => {
    const res = await fetch(`${stack.coordinator.url}/metrics`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
    const families = parsePrometheusTextFormat(await res.text());
    return Object.fromEntries(families.map((f) => [f.name, f]));
  };

  test('names every series with its type and help', testTimeout, async () => {
    const byName = await scrape();
    assert.deepEqual(Object.keys(byName).sort(), Object.keys(series).sort());
    for (const [name, [type, help]] of Object.entries(series)) {
      assert.equal(byName[name].type, type, name);
      assert.equal(byName[name].help, help, name);
    }
    assert.equal(byName.kilnworth_nodes_total.metrics[0].value, '1', stack.logs());
    assert.equal(byName.kilnworth_nodes_healthy.metrics[0].value, '1');
    const tools = byName.kilnworth_tool_calls_total.metrics.map((m) => m.labels.tool);
    assert.deepEqual(tools, [...tools].sort());
    assert.ok(tools.includes('echo') && tools.includes('calculator'), `tools ${tools}`);
  });

  test('counts tool calls and cache lookups', testTimeout, async () => {
    const before = await scrape();
    const calls = (byName) => byName.kilnworth_tool_calls_total.metrics.find((m) => m.labels.tool === 'echo').value;
    const echo = await fetch(`${stack.coordinator.url}/api/tools/execute`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'echo', params: { text: 'x' } }),
    });
    assert.equal(echo.status, 200);

    // The same question twice: a miss, then a hit from the cache.
    for (let i = 0; i < 2; i++) {
      const res = await fetch(`${stack.baseURL}/chat/completions`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ model: 'llama3:8b', messages: [{ role: 'user', content: 'metrics question' }] }),
      });
      assert.equal(res.status, 200, await res.text());
    }

    const now = await scrape();
    assert.equal(Number(calls(now)), Number(calls(before)) + 1);
    const value = (byName, name) => Number(byName[name].metrics[0].value);
    assert.ok(value(now, 'kilnworth_cache_hits_total') >= value(before, 'kilnworth_cache_hits_total') + 1);
    assert.ok(value(now, 'kilnworth_cache_misses_total') >= value(before, 'kilnworth_cache_misses_total') + 1);
    assert.ok(value(now, 'kilnworth_cache_size') >= 1);
    const rate = value(now, 'kilnworth_cache_hit_rate');
    assert.ok(rate > 0 && rate <= 1, `hit rate ${rate}`);
  });
});
