// Browser-node contributions: what 20 joined nodes that answer at once add to a chat
// request. N sequential non-streamed chat requests (cache off, a new prompt each time) with
// no node joined, then the same with 20 WebSocket nodes that run the keyword task in this
// process as a node page would (new Function(code)()) and answer straight away. Prints the
// median and p99 of both and the difference. Starts its own fake model server and
// coordinator from KW_BUILD_DIR (default build/). Loopback only. WS_N sets N (300),
// WS_NODES the number of nodes (20). Needs a WebSocket client: Node 22, or Node 20 with
// --experimental-websocket.
import { startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.WS_N ?? 300);
const NODES = Number(process.env.WS_NODES ?? 20);
const warmup = 20;
let counter = 0;

async function chat(base) {
  const start = performance.now();
  const res = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      model: 'llama3:8b',
      messages: [{ role: 'user', content: `why does request ${++counter} of the parser benchmark fail on tokens?` }],
    }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(JSON.stringify(body));
  return { ms: performance.now() - start, body };
}

function joinNode(url, id) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.onerror = (e) => reject(new Error(`node ${id}: ${e.message ?? 'error'}`));
    ws.onopen = () => {
      ws.send(JSON.stringify({ node_id: id }));
      resolve(ws);
    };
    ws.onmessage = (e) => {
      const task = JSON.parse(e.data);
      if (task.type !== 'execute_task') return;
      const response = String(new Function(task.code)());
      ws.send(JSON.stringify({ task_id: task.task_id, response, status: 'ok' }));
    };
  });
}

async function series(base) {
  for (let i = 0; i < warmup; i++) await chat(base);
  const times = [];
  let contributors = 0;
  for (let i = 0; i < N; i++) {
    const { ms, body } = await chat(base);
    times.push(ms);
    contributors = Math.max(contributors, (body.served_by?.contributors?.length ?? 1) - 1);
  }
  return { times: times.sort((a, b) => a - b), contributors };
}

const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function main() {
  if (typeof WebSocket === 'undefined') throw new Error('no WebSocket client: run with node --experimental-websocket');
  const stack = await startStack({ extraConfig: 'cache:\n  enabled: false' });
  const nodes = [];
  try {
    const base = stack.coordinator.url;
    const alone = await series(base);
    for (let i = 0; i < NODES; i++) nodes.push(await joinNode(base.replace('http', 'ws') + '/ws/join', `bench-${i}`));
    await new Promise((r) => setTimeout(r, 200));
    const joined = await series(base);
    const row = (name, t) => `${name.padEnd(34)} ${rank(t, 0.5).toFixed(3).padStart(9)} ${rank(t, 0.99).toFixed(3).padStart(9)}`;
    console.log(`chat requests, ${N} sequential, non-streamed (ms)`);
    console.log(`${'setting'.padEnd(34)} ${'median'.padStart(9)} ${'p99'.padStart(9)}`);
    console.log(row('no browser node', alone.times));
    console.log(row(`${NODES} nodes contributing (${joined.contributors} seen)`, joined.times));
    console.log(`added by the contributions: median ${(rank(joined.times, 0.5) - rank(alone.times, 0.5)).toFixed(3)} ms, p99 ${(rank(joined.times, 0.99) - rank(alone.times, 0.99)).toFixed(3)} ms`);
  } finally {
    for (const ws of nodes) ws.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error(`ws_contributions: ${err.stack ?? err}`);
  process.exitCode = 1;
});
