// Soak test of the coordinator: many streamed chats held open against a slow fake model
// server, WebSocket terminals opened and closed, and GET /health load, for a while. Reports
// failures and the coordinator's RSS, threads and open descriptors at start, at the peak and
// after the load ends. Loopback only; run on demand.
//
//   node --experimental-websocket bench/soak.mjs [--chats 1000] [--terminals 200]
//        [--minutes 10] [--delay-ms 1500] [--health-rps 200]
//
// The fake delays every answer, its model list included, and the coordinator counts a node
// that takes over 2 s to list its models as unreachable: keep --delay-ms below that.
//
// Binaries: $KW_BUILD_DIR/kilnworth and $KW_BUILD_DIR/tests/fake_model_server (build/ by
// default), or KW_COORDINATOR / KW_FAKE_MODEL_SERVER.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';

const opts = { chats: 1000, terminals: 200, minutes: 10, 'delay-ms': 1500, 'health-rps': 200 };
for (let i = 2; i < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, '');
  if (!(k in opts)) throw new Error(`unknown option ${process.argv[i]}`);
  opts[k] = Number(process.argv[i + 1]);
}
const build = resolve(process.env.KW_BUILD_DIR ?? 'build');
const coordBin = process.env.KW_COORDINATOR ?? join(build, 'kilnworth');
const fakeBin = process.env.KW_FAKE_MODEL_SERVER ?? join(build, 'tests', 'fake_model_server');

// Each chat holds a descriptor here and two in the coordinator (which raises its own limit).
// Node cannot raise its limit itself, so a low one is raised by running again under a shell.
{
  const limits = readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+(\d+|unlimited)\s+(\d+|unlimited)/m);
  const soft = limits && limits[1] !== 'unlimited' ? Number(limits[1]) : Infinity;
  const need = opts.chats * 2 + opts.terminals + 1024;
  if (soft < need && !process.env.KW_SOAK_RAISED) {
    const hard = limits[2] === 'unlimited' ? need : Math.min(need, Number(limits[2]));
    const args = [...process.execArgv, ...process.argv.slice(1)].map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
    const r = spawnSync('sh', ['-c', `ulimit -n ${hard} && exec '${process.execPath}' ${args}`],
      { stdio: 'inherit', env: { ...process.env, KW_SOAK_RAISED: '1' } });
    process.exit(r.status ?? 1);
  }
}

const freePort = () => new Promise((ok) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); });
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function procStats(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) ?? [])[1] ?? 0);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}
const fmt = (s) => `RSS ${(s.rssKiB / 1024).toFixed(1)} MiB, ${s.threads} threads, ${s.fds} descriptors`;

const dir = mkdtempSync(join(tmpdir(), 'kw-soak-'));
const work = join(dir, 'ws');
execFileSync('mkdir', ['-p', work]);
const fakePort = await freePort();
const port = await freePort();
const fake = spawn(fakeBin, ['-port', String(fakePort), '-delay-ms', String(opts['delay-ms']), '-response', 'soak answer'],
  { stdio: 'ignore' });
writeFileSync(join(dir, 'config.yaml'),
  // Every held connection and terminal comes from this one address: its shares are lifted.
  `prewarm_model: false\nheartbeat: 1s\nmax_connections_per_client: 100000\nmax_terminals: 100000\ndb: ${join(dir, 'kw.db')}\nprovider:\n  ollama_url: http://127.0.0.1:${fakePort}\n`);
const coord = spawn(coordBin, ['-config', 'config.yaml', '-port', String(port)], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
let coordLog = '';
coord.stderr.on('data', (d) => { coordLog = (coordLog + d).slice(-20000); });
let coordExit = null;
coord.on('exit', (code, signal) => { coordExit = { code, signal }; });
const base = `http://127.0.0.1:${port}`;

const failures = new Map();
const fail = (what, err) => {
  const key = `${what}: ${String(err?.message ?? err).slice(0, 120)}`;
  failures.set(key, (failures.get(key) ?? 0) + 1);
};
const counts = { chats: 0, terminals: 0, health: 0 };

try {
  for (let i = 0; ; i++) {
    try { if ((await fetch(`${base}/health`)).ok) break; } catch { /* not up yet */ }
    if (i > 200) throw new Error(`coordinator did not start:\n${coordLog}`);
    await sleep(50);
  }
  // The local node registers itself once the fake answers.
  for (let i = 0; i < 100; i++) {
    const nodes = await (await fetch(`${base}/api/nodes`)).json().catch(() => []);
    if (Array.isArray(nodes) ? nodes.length : nodes?.nodes?.length) break;
    await sleep(100);
  }
  const r = await fetch(`${base}/api/workspace/root`, { method: 'POST', body: JSON.stringify({ path: work }) });
  if (!r.ok) throw new Error(`open workspace: ${r.status} ${await r.text()}`);

  const start = procStats(coord.pid);
  console.log(`start: ${fmt(start)}`);
  let peak = { ...start };
  const sampler = setInterval(() => {
    try {
      const s = procStats(coord.pid);
      for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], s[k]);
    } catch { /* exited; reported below */ }
  }, 500);

  const end = Date.now() + opts.minutes * 60_000;
  const running = () => Date.now() < end && !coordExit;

  async function chatLoop() {
    while (running()) {
      try {
        const res = await fetch(`${base}/v1/chat/completions`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ model: 'llama3:8b', stream: true, messages: [{ role: 'user', content: 'hold on' }] }),
        });
        if (!res.ok) throw new Error(`status ${res.status}: ${(await res.text()).slice(0, 80)}`);
        const text = await res.text();
        if (!text.includes('[DONE]')) throw new Error('stream ended without [DONE]');
        if (/"error"/.test(text)) throw new Error(`error event: ${text.match(/"error".{0,80}/)[0]}`);
        counts.chats++;
      } catch (err) { fail('chat', err); await sleep(500); }
    }
  }

  async function terminalOnce() {
    const res = await fetch(`${base}/api/terminal/start`, { method: 'POST', body: JSON.stringify({ shell: 'sh' }) });
    if (!res.ok) throw new Error(`start: ${res.status} ${(await res.text()).slice(0, 80)}`);
    const { id } = await res.json();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/api/terminal/${id}`);
    await new Promise((ok, bad) => {
      const t = setTimeout(() => bad(new Error('no echo within 10 s')), 10_000);
      ws.onerror = () => { clearTimeout(t); bad(new Error('websocket error')); };
      ws.onopen = () => ws.send('echo soak-$((6*7))\n');
      let seen = '';
      ws.onmessage = async (m) => {
        seen += typeof m.data === 'string' ? m.data : Buffer.from(await m.data.arrayBuffer()).toString();
        if (seen.includes('soak-42')) { clearTimeout(t); ok(); }
      };
    });
    const closed = new Promise((ok) => { ws.onclose = ok; setTimeout(ok, 5000); });
    ws.close();
    await closed;
    await fetch(`${base}/api/terminal/${id}/kill`, { method: 'POST' });
    counts.terminals++;
  }
  async function terminalLoop(n) {
    // `n` terminals over the run, one after another (four loops run side by side).
    const spacing = (opts.minutes * 60_000) / Math.max(1, n);
    for (let i = 0; i < n && running(); i++) {
      const t0 = Date.now();
      try { await terminalOnce(); } catch (err) { fail('terminal', err); }
      await sleep(Math.max(0, spacing - (Date.now() - t0)));
    }
  }

  async function healthLoop() {
    const gap = 1000 / Math.max(1, opts['health-rps']);
    while (running()) {
      const t0 = Date.now();
      try {
        const res = await fetch(`${base}/health`);
        await res.arrayBuffer();
        if (!res.ok) throw new Error(`status ${res.status}`);
        counts.health++;
      } catch (err) { fail('health', err); }
      await sleep(Math.max(0, gap * 4 - (Date.now() - t0)));
    }
  }

  const tasks = [];
  for (let i = 0; i < opts.chats; i++) tasks.push(chatLoop());
  for (let i = 0; i < 4; i++) tasks.push(terminalLoop(Math.ceil(opts.terminals / 4)), healthLoop());
  const progress = setInterval(() => {
    console.log(`  ${Math.round((end - Date.now()) / 1000)} s left: ${counts.chats} chats, ${counts.terminals} terminals, ` +
      `${counts.health} health, ${[...failures.values()].reduce((a, b) => a + b, 0)} failures; ${fmt(procStats(coord.pid))}`);
  }, 30_000);
  await Promise.all(tasks);
  clearInterval(progress);
  // Kept-alive client connections are ours, not the coordinator's: close them (fetch's
  // shared pool) so what stays open afterwards is the coordinator's own.
  await globalThis[Symbol.for('undici.globalDispatcher.1')]?.close?.().catch(() => {});
  // The last streams end, their threads go; give the coordinator a moment to settle.
  await sleep(3000);
  clearInterval(sampler);
  if (coordExit) throw new Error(`coordinator exited during the load: ${JSON.stringify(coordExit)}\n${coordLog}`);
  const after = procStats(coord.pid);
  console.log(`peak:  ${fmt(peak)}`);
  console.log(`after: ${fmt(after)}`);
  console.log(`done:  ${counts.chats} chats, ${counts.terminals} terminals, ${counts.health} health checks`);
  if (failures.size === 0) console.log('failures: none');
  for (const [k, n] of failures) console.log(`failure x${n}: ${k}`);
  // Sockets kept afterwards include the HTTP client's idle connections to the model server,
  // a bounded pool (64 engines of 2 connections): a steady figure across runs is that pool,
  // one that grows with the duration is a leak.
  const grown = after.fds - start.fds;
  if (grown > 10) {
    const kinds = {};
    for (const fd of readdirSync(`/proc/${coord.pid}/fd`)) {
      let target = '?';
      try { target = readlinkSync(`/proc/${coord.pid}/fd/${fd}`).replace(/:\[\d+\]$/, '').replace(/^\/.*/, 'file'); } catch { /* gone */ }
      kinds[target] = (kinds[target] ?? 0) + 1;
    }
    console.log(`warning: ${grown} more descriptors after the load than before: ${JSON.stringify(kinds)}`);
  }
  process.exitCode = failures.size === 0 && grown <= 10 ? 0 : 1;
} finally {
  coord.kill('SIGTERM');
  fake.kill('SIGTERM');
  await sleep(500);
  rmSync(dir, { recursive: true, force: true });
}
