// A simulated fleet: one process holding many worker identities, each with an address of its
// own (the namespace's loopback holds the whole prefix), that registers them all with the
// coordinator, heartbeats each once per period, answers the coordinator's health probes as
// their model servers (fleet_model_servers.mjs, on a thread of its own), and deregisters them at the end. It prints one JSON line of what it
// measured: registration and heartbeat round trips, and how long each health-check round
// took to reach every node and how often rounds began.
//
//   node fleet.mjs <coordinator URL> <key> <nodes> <first address> <period ms> <seconds>
//
// One process rather than a namespace per node: a thousand namespaces, each with a veth pair
// into the bridge, would run into the bridge's port limit (1,024) and take minutes to set up.
import { once } from 'node:events';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { Worker } from 'node:worker_threads';

const [coordinator, key, nodeCount, first, periodMs, seconds] = process.argv.slice(2);
const count = Number(nodeCount);
const period = Number(periodMs);
const PORT = 11434;

const base = first.split('.').reduce((acc, part) => acc * 256 + Number(part), 0);
const addressOf = (i) => {
  const n = base + 1 + i;
  return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');
};
const idOf = (i) => `fleet-${String(i).padStart(4, '0')}`;

// Milliseconds since the epoch, as the model servers' thread stamps the probes.
const clock = () => performance.timeOrigin + performance.now();
const servers = new Worker(new URL('./fleet_model_servers.mjs', import.meta.url), { workerData: { port: PORT } });
await once(servers, 'message');

const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
const errors = [];
function call(method, pathname, body) {
  return new Promise((resolve) => {
    const start = performance.now();
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(coordinator + pathname, {
      method, agent, timeout: 10000,
      headers: { Authorization: `Bearer ${key}`, ...(data ? { 'Content-Type': 'application/json' } : {}) },
    }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode >= 300) errors.push(`${method} ${pathname}: ${res.statusCode}`);
        resolve(performance.now() - start);
      });
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', (err) => {
      errors.push(`${method} ${pathname}: ${err.message}`);
      resolve(NaN);
    });
    req.end(data);
  });
}

async function inParallel(n, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: limit }, async () => {
    while (next < n) await fn(next++);
  }));
}

const pct = (values, p) => {
  const v = values.filter(Number.isFinite).sort((a, b) => a - b);
  return v.length ? Number(v[Math.min(v.length - 1, Math.floor((v.length * p) / 100))].toFixed(2)) : null;
};

const registerMs = [];
const regStart = performance.now();
await inParallel(count, 16, async (i) => {
  registerMs.push(await call('POST', '/v1/nodes/register', {
    id: idOf(i), address: `${addressOf(i)}:${PORT}`, models: ['fleet'], healthy: false,
    last_seen: '0001-01-01T00:00:00Z', load: 0, capabilities: ['llm_inference'], backend: 'ollama',
  }));
});
const registerAllMs = performance.now() - regStart;
console.error(`fleet: ${count} nodes registered in ${registerAllMs.toFixed(0)} ms`);

// Node i beats at i/count of each period, so the beats are spread evenly.
const heartbeatMs = [];
const beatStart = performance.now();
const beatStartClock = clock();
const until = beatStart + Number(seconds) * 1000;
let beats = 0;
const inFlight = new Set();
for (let round = 0; performance.now() < until; round++) {
  for (let i = 0; i < count && performance.now() < until; i++) {
    const due = beatStart + round * period + (i * period) / count;
    const wait = due - performance.now();
    if (wait > 1) await sleep(wait);
    const p = call('POST', '/v1/nodes/heartbeat', { id: idOf(i), load: 0.5 }).then((ms) => {
      heartbeatMs.push(ms);
      inFlight.delete(p);
    });
    inFlight.add(p);
    beats++;
  }
}
await Promise.all(inFlight);
const beatSeconds = (performance.now() - beatStart) / 1000;

// Health-check rounds as the probes arrived. A round asks every node once and the next one
// starts only after it, so a node asked again opens the next round. A round's spread, first
// probe to last, is the time the coordinator's sweep took to ask every node.
servers.postMessage('report');
const probes = new Map((await once(servers, 'message'))[0].probes);
const arrivals = [];
for (const [addr, times] of probes) for (const t of times) if (t >= beatStartClock) arrivals.push({ addr, t });
arrivals.sort((a, b) => a.t - b.t);
const rounds = [];
let current = null;
for (const { addr, t } of arrivals) {
  if (!current || current.asked.has(addr)) {
    if (current) rounds.push(current);
    current = { asked: new Set(), start: t, end: t };
  }
  current.asked.add(addr);
  current.end = t;
}
if (current) rounds.push(current);
// The first round may have begun before the heartbeats and the last be cut off by the end.
// On a loaded machine this process may take a probe late, after the next round's first ones,
// which splits a round in two: a round that asked nearly every node still counts.
const complete = rounds.filter((r) => r.asked.size >= count * 0.98);
const roundMs = complete.map((r) => Number((r.end - r.start).toFixed(1)));
const roundEveryMs = complete.slice(1).map((r, i) => Number((r.start - complete[i].start).toFixed(1)));

await inParallel(count, 16, async (i) => {
  await call('DELETE', `/v1/nodes/${idOf(i)}`);
});
agent.destroy();

console.log(JSON.stringify({
  nodes: count,
  register_all_ms: Math.round(registerAllMs),
  register_ms: { p50: pct(registerMs, 50), p99: pct(registerMs, 99) },
  heartbeats: beats,
  heartbeats_per_s: Math.round(beats / beatSeconds),
  heartbeat_ms: { p50: pct(heartbeatMs, 50), p99: pct(heartbeatMs, 99), max: pct(heartbeatMs, 100) },
  probe_rounds_ms: roundMs,
  probe_round_every_ms: roundEveryMs,
  probed_nodes: probes.size,
  round_sizes: rounds.map((r) => r.asked.size),
  errors: errors.slice(0, 10),
  error_count: errors.length,
}));
