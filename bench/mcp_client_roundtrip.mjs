// MCP tool calls: N sequential `tools/call` round trips to @modelcontextprotocol/server-everything
// (its echo tool) through the coordinator's tool endpoint (POST /api/tools/execute of the
// tool "everything/echo"), next to the same calls made straight to the same server program
// over its standard input and output from this script. Prints the median and p99 of both,
// what the coordinator adds, and the coordinator's own time for the call from its request
// log. The endpoint is called over one kept-alive socket (see keptAliveClient). Starts its
// own fake model server and coordinator from KW_BUILD_DIR (default build/). Loopback only.
// MCP_N sets N (500). MCP_SERVER names another stdio server with an `echo` tool taking
// `message` ("program arg ..."; build/bench/minimal_mcp_server is the cheapest), to tell the
// coordinator's share from the server's.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { requestLogTimes, startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.MCP_N ?? 500);
// Calls before the timed ones: the script's own JIT and both node servers need a few
// hundred calls to settle, and the series run one after another.
const warmup = 200;
const here = path.dirname(fileURLToPath(import.meta.url));
const serverJS = path.join(here, '..', 'tests', 'e2e', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const [serverProgram, ...serverArgs] = process.env.MCP_SERVER?.split(' ') ?? [process.execPath, serverJS, 'stdio'];

// The server spoken to directly: one JSON message per line each way.
function startDirect() {
  const proc = spawn(serverProgram, serverArgs, { stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  let nextId = 0;
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  const call = (method, params) =>
    new Promise((resolve) => {
      const id = ++nextId;
      waiting.set(id, resolve);
      proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  return {
    async init() {
      await call('initialize', { protocolVersion: '2026-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
      proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized', params: {} }) + '\n');
    },
    async echo() {
      const start = performance.now();
      const r = await call('tools/call', { name: 'echo', arguments: { message: 'hello' } });
      if (r.result?.content?.[0]?.text !== 'Echo: hello') throw new Error(JSON.stringify(r));
      return performance.now() - start;
    },
    stop: () => proc.kill(),
  };
}

// `tool` through the coordinator's endpoint; the built-in echo shows what the HTTP layer
// alone costs. One kept-alive socket carries every request, written and read by hand:
// node's own HTTP client costs more CPU than the exchange it would measure, and on a small
// machine that CPU is taken from the servers being measured.
function keptAliveClient(base) {
  const { hostname, port } = new URL(base);
  const socket = net.connect({ host: hostname, port: Number(port), noDelay: true });
  let buffered = Buffer.alloc(0);
  let waiting = null;
  // A whole answer (headers and a Content-Length body) at the front of the buffer.
  function settle() {
    if (!waiting) return;
    const end = buffered.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = buffered.subarray(0, end).toString();
    const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? NaN);
    if (!Number.isFinite(length)) return waiting.reject(new Error(`no Content-Length in ${head}`));
    if (buffered.length < end + 4 + length) return;
    const body = buffered.subarray(end + 4, end + 4 + length).toString();
    buffered = buffered.subarray(end + 4 + length);
    const { resolve } = waiting;
    waiting = null;
    resolve(body);
  }
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    settle();
  });
  socket.on('error', (err) => waiting?.reject(err));
  return {
    post(route, payload) {
      const body = JSON.stringify(payload);
      return new Promise((resolve, reject) => {
        waiting = { resolve, reject };
        socket.write(`POST ${route} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nContent-Type: application/json\r\n` +
          `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
      });
    },
    close: () => socket.destroy(),
  };
}

async function throughEndpoint(client, tool, params, want) {
  const start = performance.now();
  const body = JSON.parse(await client.post('/api/tools/execute', { name: tool, params }));
  if (body.output !== want) throw new Error(JSON.stringify(body));
  return performance.now() - start;
}

async function series(fn) {
  for (let i = 0; i < warmup; i++) await fn();
  const times = [];
  for (let i = 0; i < N; i++) times.push(await fn());
  return times.sort((a, b) => a - b);
}

const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function waitForTools(base) {
  const until = Date.now() + 30_000;
  while (Date.now() < until) {
    const s = await (await fetch(`${base}/api/mcp/servers`)).json();
    if (s.status?.[0]?.running && s.status[0].tools > 0) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the MCP server did not come up');
}

async function main() {
  const extraConfig = ['mcp_servers:', '  - name: everything', `    command: ${serverProgram}`, '    args:', ...serverArgs.map((a) => `      - ${a}`)].join('\n');
  const stack = await startStack({ extraConfig });
  const direct = startDirect();
  let client;
  try {
    await waitForTools(stack.coordinator.url);
    client = keptAliveClient(stack.coordinator.url);
    await direct.init();
    const logFrom = stack.coordinator.log().length;
    const coord = await series(() => throughEndpoint(client, 'everything/echo', { message: 'hello' }, 'Echo: hello'));
    await new Promise((r) => setTimeout(r, 200)); // the last log line follows its answer
    const own = requestLogTimes(stack.coordinator.log().slice(logFrom), 'POST', '/api/tools/execute')
      .slice(warmup)
      .sort((a, b) => a - b);
    const builtin = await series(() => throughEndpoint(client, 'echo', { text: 'hello' }, 'hello'));
    const base = await series(() => direct.echo());
    const row = (name, t) => `${name.padEnd(40)} ${rank(t, 0.5).toFixed(3).padStart(9)} ${rank(t, 0.99).toFixed(3).padStart(9)}`;
    console.log(`MCP tools/call round trips, ${N} sequential calls of everything's echo (ms)`);
    console.log(`${'path'.padEnd(40)} ${'median'.padStart(9)} ${'p99'.padStart(9)}`);
    console.log(row('coordinator POST /api/tools/execute', coord));
    console.log(row('server directly over stdio', base));
    console.log(row('built-in echo through the endpoint', builtin));
    console.log(row('coordinator\'s own time (request log)', own));
    console.log(`added by the coordinator: median ${(rank(coord, 0.5) - rank(base, 0.5)).toFixed(3)} ms, p99 ${(rank(coord, 0.99) - rank(base, 0.99)).toFixed(3)} ms`);
  } finally {
    client?.close();
    direct.stop();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error(`mcp_roundtrip: ${err.stack ?? err}`);
  process.exitCode = 1;
});
