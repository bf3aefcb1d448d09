// What MCP mode adds to a tool call: N sequential tools/call requests written to
// `kilnworth -mode mcp` on its standard input, each timed until its answer line arrives,
// next to the coordinator's own time for the same HTTP request (the elapsed time of its
// request log line) and to the same request sent straight to the coordinator from here.
// Prints medians and p99s per tool and the time MCP mode adds.
//
// Starts its own fake model server and coordinator from KW_BUILD_DIR (default build/).
// Loopback only. MCP_N sets N (2000).
import { spawn } from 'node:child_process';
import path from 'node:path';

import { buildDir, requestLogTimes, startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.MCP_N ?? 2000);
const warmup = 200;
const tools = [
  ['cluster_health', 'GET', '/health'],
  ['cache_stats', 'GET', '/api/cache/stats'],
  ['list_tools', 'GET', '/api/tools'],
];

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};

// The MCP server as a line-in, line-out function.
function startMcp(port) {
  const proc = spawn(path.join(buildDir, 'kilnworth'), ['-mode', 'mcp', '-port', String(port)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let buffered = '';
  let waiting = null;
  proc.stdout.setEncoding('utf8').on('data', (d) => {
    buffered += d;
    const nl = buffered.indexOf('\n');
    if (nl >= 0 && waiting) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      const w = waiting;
      waiting = null;
      w(line);
    }
  });
  const request = (msg) =>
    new Promise((resolve) => {
      waiting = resolve;
      proc.stdin.write(JSON.stringify(msg) + '\n');
    });
  return { proc, request };
}

const stack = await startStack();
const mcp = startMcp(stack.coordinator.port);
try {
  await mcp.request({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {} });
  const rows = [];
  let id = 1;
  for (const [tool, method, route] of tools) {
    const call = () => mcp.request({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name: tool, arguments: {} } });
    for (let i = 0; i < warmup; i++) await call();
    const logFrom = stack.coordinator.log().length;
    const mcpMs = [];
    for (let i = 0; i < N; i++) {
      const t0 = performance.now();
      const line = await call();
      mcpMs.push(performance.now() - t0);
      if (JSON.parse(line).result?.isError) throw new Error(`${tool}: ${line}`);
    }
    // The log line is written when the answer is done; give the last one a moment.
    await new Promise((r) => setTimeout(r, 200));
    const ownMs = requestLogTimes(stack.coordinator.log().slice(logFrom), method, route);
    if (ownMs.length < N) throw new Error(`${tool}: found ${ownMs.length} request log lines for ${N} calls`);

    const directMs = [];
    for (let i = 0; i < warmup + N; i++) {
      const t0 = performance.now();
      const res = await fetch(`${stack.coordinator.url}${route}`);
      await res.arrayBuffer();
      if (i >= warmup) directMs.push(performance.now() - t0);
    }
    rows.push({ tool, mcpMs, ownMs, directMs });
  }

  const f = (x) => x.toFixed(3).padStart(8);
  console.log(`mcp mode round trip per tool call, N=${N} sequential calls (ms)`);
  console.log(
    `${'tool'.padEnd(15)} ${'mcp p50'.padStart(8)} ${'mcp p99'.padStart(8)} ${'coord p50'.padStart(9)} ` +
      `${'fetch p50'.padStart(9)} ${'added p50'.padStart(9)} ${'added avg'.padStart(9)}`,
  );
  for (const { tool, mcpMs, ownMs, directMs } of rows) {
    const avg = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
    console.log(
      `${tool.padEnd(15)} ${f(quantile(mcpMs, 0.5))} ${f(quantile(mcpMs, 0.99))} ${f(quantile(ownMs, 0.5)).padStart(9)} ` +
        `${f(quantile(directMs, 0.5)).padStart(9)} ${f(quantile(mcpMs, 0.5) - quantile(ownMs, 0.5)).padStart(9)} ` +
        `${f(avg(mcpMs) - avg(ownMs)).padStart(9)}`,
    );
  }
  console.log('added = mcp round trip - the coordinator\'s own time for the request (from its request log)');
} finally {
  mcp.proc.stdin.end();
  await stack.stop();
}
