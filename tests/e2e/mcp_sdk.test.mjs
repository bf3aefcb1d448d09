// `kilnworth -mode mcp` started by the official MCP SDK's stdio client, as an editor would
// start it, talking to a running coordinator on loopback: the handshake, the ten tools,
// each one called, and calls that fail. Then the raw line protocol with input no client
// should send.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { buildDir, freePort, startStack } from './support.mjs';

const bin = path.join(buildDir, 'kilnworth');
const testTimeout = { timeout: 30_000 };
const fakeAnswer = 'Hello from the fake model.';

const toolNames = [
  'cluster_health', 'list_nodes', 'list_tasks', 'list_events', 'list_tools',
  'cache_stats', 'clear_cache', 'submit_chat', 'swap_node_model', 'restart_node',
];

// A folder with a configuration naming the coordinator the way users write it.
async function mcpConfig(coordinatorPort) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kw-mcp-'));
  await writeFile(path.join(dir, 'config.yaml'), `coordinator: 127.0.0.1:${coordinatorPort}/\n`);
  return dir;
}

async function connect(dir) {
  const transport = new StdioClientTransport({
    command: bin,
    args: ['-mode', 'mcp', '-config', 'config.yaml'],
    cwd: dir,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'kilnworth-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

const textOf = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

describe('mcp mode through the MCP SDK stdio client', () => {
  let stack;
  let dir;
  let mcp;

  before(async () => {
    stack = await startStack();
    dir = await mcpConfig(stack.coordinator.port);
    mcp = await connect(dir);
  }, testTimeout);

  after(async () => {
    await mcp?.client.close();
    await stack?.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  }, testTimeout);

  test('introduces itself and lists the ten tools', testTimeout, async () => {
    assert.deepEqual(mcp.client.getServerVersion(), { name: 'kilnworth-mcp', version: '0.1.0' });
    assert.ok(mcp.client.getServerCapabilities().tools);
    const { tools } = await mcp.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), toolNames);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.cluster_health.inputSchema, { type: 'object', properties: {} });
    assert.deepEqual(byName.swap_node_model.inputSchema.required, ['node_id', 'model']);
    assert.equal(byName.submit_chat.inputSchema.properties.message.type, 'string');
    assert.match(mcp.stderr(), /kilnworth MCP server on stdio → coordinator http:\/\/127\.0\.0\.1:\d+\n/);
  });

  test('calls every tool against the coordinator', testTimeout, async () => {
    const call = async (name, args = {}) => {
      const res = await mcp.client.callTool({ name, arguments: args });
      assert.ok(!res.isError, `${name}: ${JSON.stringify(res)}\n${stack.logs()}`);
      return JSON.parse(textOf(res));
    };

    const health = await call('cluster_health');
    assert.equal(health.status, 'ok');
    assert.equal(health.nodes_total, 1);
    const nodes = await call('list_nodes');
    assert.equal(nodes.length, 1);
    const nodeId = nodes[0].id;

    const chat = await call('submit_chat', { message: 'hello over mcp', model: 'llama3:8b' });
    assert.equal(chat.choices[0].message.content, fakeAnswer);
    const { tasks } = await call('list_tasks');
    assert.ok(tasks.some((t) => t.prompt.includes('hello over mcp')), JSON.stringify(tasks));
    const events = await call('list_events');
    assert.ok(events.some((e) => e.Kind === 'chat' && e.Prompt.includes('hello over mcp')), JSON.stringify(events));
    const tools = await call('list_tools');
    assert.ok(tools.tools.some((t) => t.name === 'echo'), JSON.stringify(tools));
    const stats = await call('cache_stats');
    assert.ok(stats.size >= 1, JSON.stringify(stats));
    assert.equal((await call('clear_cache')).status, 'cleared');
    assert.equal((await call('cache_stats')).size, 0);

    const swapped = await call('swap_node_model', { node_id: nodeId, model: 'llama3:8b' });
    assert.equal(swapped.status, 'ok');
    const restart = await call('restart_node', { node_id: nodeId });
    assert.equal(restart.node_id, nodeId);
  });

  test('reports failed calls as error results', testTimeout, async () => {
    const cases = [
      [{ name: 'submit_chat', arguments: {} }, /^Error: 'message' is required$/],
      [{ name: 'restart_node', arguments: { node_id: 'no/such node' } }, /^Error: coordinator returned 404: /],
      [{ name: 'format_disk', arguments: {} }, /^Error: unknown tool "format_disk"$/],
    ];
    for (const [params, pattern] of cases) {
      const res = await mcp.client.callTool(params);
      assert.equal(res.isError, true, JSON.stringify(res));
      assert.match(textOf(res), pattern);
    }
  });

  test('keeps serving when the coordinator is gone', testTimeout, async () => {
    await stack.stop();
    stack = null;
    const res = await mcp.client.callTool({ name: 'cluster_health', arguments: {} });
    assert.equal(res.isError, true, JSON.stringify(res));
    assert.match(textOf(res), /^Error: /);
    await mcp.client.ping();
    assert.equal((await mcp.client.listTools()).tools.length, 10);
  });
});

describe('mcp mode on raw lines', () => {
  // Writes `input` (then closes standard input), collects both outputs and the exit.
  const run = (input, timeoutMs = 10_000) =>
    new Promise(async (resolve, reject) => {
      // No coordinator needed: none of these lines calls a tool.
      const proc = spawn(bin, ['-mode', 'mcp', '-port', String(await freePort())], { stdio: ['pipe', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      proc.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
      proc.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
      const timer = setTimeout(() => {
        proc.kill('SIGKILL');
        reject(new Error(`mcp mode did not end within ${timeoutMs} ms:\n${stderr}`));
      }, timeoutMs);
      proc.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, stdout, stderr });
      });
      proc.stdin.on('error', () => {}); // the server may stop reading first
      proc.stdin.end(input);
    });

  const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });

  test('answers requests only, skips the rest and ends with its input', testTimeout, async () => {
    const input = [
      'not json at all',
      '',
      JSON.stringify({ jsonrpc: '2.0', method: 'no/such/notification' }),
      JSON.stringify({ jsonrpc: '2.0', id: 'x', method: 'no/such/method' }),
      ping(1),
      '{"jsonrpc":"2.0","id":2,"meth', // cut off
      ping(3),
      '{"jsonrpc":"2.0","id":4,"method":"ping"', // standard input closes in the middle of this one
    ].join('\n');
    const { code, signal, stdout, stderr } = await run(input);
    assert.equal(signal, null, stderr);
    assert.equal(code, 0, stderr);
    // Standard output holds protocol messages and nothing else.
    assert.deepEqual(stdout.split('\n'), [
      '{"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"method not found: no/such/method"}}',
      '{"jsonrpc":"2.0","id":1,"result":{}}',
      '{"jsonrpc":"2.0","id":3,"result":{}}',
      '',
    ]);
    assert.match(stderr, /kilnworth MCP server on stdio/);
  });

  test('stops at a line longer than 8 MiB', testTimeout, async () => {
    const huge = 'x'.repeat(9 << 20);
    const { code, stdout, stderr } = await run(`${ping(1)}\n${huge}\n${ping(2)}\n`);
    assert.equal(code, 0, stderr);
    assert.equal(stdout, '{"jsonrpc":"2.0","id":1,"result":{}}\n');
    assert.match(stderr, /input line longer than/);
  });
});
