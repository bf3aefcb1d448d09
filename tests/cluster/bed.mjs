// The hosts that run.sh made, and what the cluster suites do with them: start the programs
// on their hosts, cut, slow and thin out the links, talk to the coordinator as its user does
// (this process runs in the coordinator's namespace), and keep the figures measured.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Child } from '../e2e/support.mjs';

export const bed = JSON.parse(process.env.KW_CLUSTER ?? 'null');

// Short periods, so that every scenario takes seconds: what users run is 5 s, 15 s and 5 s.
export const HEARTBEAT_MS = 1000;
export const OFFLINE_AFTER_MS = 3000;
export const STALL_AFTER_MS = 2000;
export const PROBE_TIMEOUT_MS = 3000; // the coordinator's health probe limit
export const KEY = 'cluster-bed-key';
const COORDINATOR_PORT = 8080;
const WORKER_PORT = 9000;
export const coordinatorURL = bed && `http://${bed.coordinator.ip}:${COORDINATOR_PORT}`;

export const sleepMs = sleep;
export const now = () => performance.now();
export const secs = (ms) => (ms < 1000 ? `${ms.toFixed(0)} ms` : `${(ms / 1000).toFixed(2)} s`);

// Polls `pred` every `everyMs` until it holds; returns the milliseconds it took, or throws
// with `what` after `timeoutMs`.
export async function waitUntil(what, pred, { timeoutMs = 15000, everyMs = 100 } = {}) {
  const start = now();
  for (;;) {
    if (await pred()) return now() - start;
    if (now() - start > timeoutMs) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(everyMs);
  }
}

// ---- programs on their hosts ----

const children = new Set();

function start(name, bin, args, cwd) {
  const child = new Child(name, bin, args, cwd);
  children.add(child);
  child.exitPromise.then(() => children.delete(child));
  return child;
}

// Runs a command in a host's namespace (`ip netns exec` execs it: the child's pid is the
// program's own, so signals reach it).
function startOn(ns, name, argv, cwd) {
  return start(name, 'ip', ['netns', 'exec', ns, ...argv], cwd);
}

export async function stopAll() {
  for (const c of [...children]) {
    c.proc.kill('SIGCONT');
    await c.stop();
  }
}

function folder(name) {
  const dir = path.join(bed.tmp, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const coordinatorYaml = (dir) =>
  [
    `port: ${COORDINATOR_PORT}`,
    // Workers reach it from other hosts, so it listens on its host's address, not loopback
    // (which a keyed coordinator allows).
    `bind_address: ${bed.coordinator.ip}`,
    `db: ${path.join(dir, 'kilnworth.db')}`,
    `heartbeat: ${HEARTBEAT_MS}ms`,
    `offline_after: ${OFFLINE_AFTER_MS}ms`,
    `stall_after: ${STALL_AFTER_MS}ms`,
    'prewarm_model: false',
    'cache:',
    '  enabled: false', // every chat must reach a worker
    'provider:',
    '  ollama_url: http://127.0.0.1:1', // no model server of its own
    'auth:',
    `  api_key: ${KEY}`,
    '',
  ].join('\n');

export async function startCoordinator() {
  const dir = folder('coordinator');
  fs.writeFileSync(path.join(dir, 'config.yaml'), coordinatorYaml(dir));
  const c = start('coordinator', bed.kilnworth, ['-config', 'config.yaml'], dir);
  await c.waitFor(/kilnworth listening on/);
  await waitUntil('coordinator /health', async () => (await api('/health').catch(() => ({}))).status === 200);
  return c;
}

export const answerOf = (w) => `answer from ${w.name}: one two three four five six seven eight`;

export async function startFake(w) {
  const fake = startOn(w.ns, `fake ${w.name}`, [
    bed.fake, '-port', '11434', '-response', answerOf(w), '-models', `m,m-${w.name}`,
    '-prompt-controls', '1', '-log-requests', '1',
  ]);
  await fake.waitFor(/listening on/);
  return fake;
}

export async function startWorker(w) {
  const dir = folder(w.name);
  const yaml = [
    'mode: worker',
    `port: ${WORKER_PORT}`,
    `coordinator: ${bed.coordinator.ip}:${COORDINATOR_PORT}`,
    `advertise: ${w.ip}:${WORKER_PORT}`,
    `heartbeat: ${HEARTBEAT_MS}ms`,
    'prewarm_model: false',
    'provider:',
    '  ollama_url: http://127.0.0.1:11434',
    'auth:',
    `  api_key: ${KEY}`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'worker.yaml'), yaml);
  // A UTS namespace of its own gives the worker its host's name, and so its node ID.
  const worker = startOn(
    w.ns, `worker ${w.name}`,
    ['unshare', '--uts', 'sh', '-c', 'hostname "$1" && shift && exec "$@"', 'sh', w.name, bed.kilnworth, '-config', 'worker.yaml'],
    dir,
  );
  await worker.waitFor(/registered with/);
  return worker;
}

export const nodeId = (w) => `${w.name}-${WORKER_PORT}`;

// Generate requests a worker's model server has received so far.
export const generates = (fake) => fake.output.split('request POST /api/generate').length - 1;

// Runs the simulated fleet on its host; resolves with what it measured.
export async function startFleet(script, count, seconds) {
  const fleet = startOn(bed.fleet.ns, 'fleet', [
    process.execPath, script, coordinatorURL, KEY, String(count), bed.fleet.first, String(HEARTBEAT_MS), String(seconds),
  ]);
  const exited = await fleet.exitPromise;
  const line = fleet.output.split('\n').find((l) => l.startsWith('{'));
  if (exited.code !== 0 || !line) throw new Error(`fleet failed (${JSON.stringify(exited)}):\n${fleet.output}`);
  return JSON.parse(line);
}

// ---- link faults ----

function inNs(ns, argv, input) {
  return execFileSync('ip', ['netns', 'exec', ns, ...argv], { input, stdio: ['pipe', 'pipe', 'pipe'] });
}

function nftRules(w, verdict) {
  inNs(w.ns, ['nft', 'flush', 'ruleset']);
  inNs(w.ns, ['nft', '-f', '-'], `table inet kwfault {
  chain in { type filter hook input priority 0; iifname "eth0" ${verdict}; }
  chain out { type filter hook output priority 0; oifname "eth0" ${verdict}; }
}
`);
}

// Every packet to and from the host dropped: the machine dropped off the network.
export const cutOff = (w) => nftRules(w, 'drop');
// Each packet, either way, dropped with this chance.
export const lossy = (w, percent) => nftRules(w, `numgen random mod 100 < ${percent} drop`);
export const heal = (w) => inNs(w.ns, ['nft', 'flush', 'ruleset']);

// Sets the link's added delay per direction, e.g. "100+25" (100 ms ± 25 ms, uniform), through
// the wirefilter's management socket.
export function setDelay(w, spec) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(w.mgmt);
    let out = '';
    const timer = setTimeout(() => finish(new Error(`wirefilter ${w.name}: no answer to "delay ${spec}": ${out}`)), 3000);
    const finish = (err) => {
      clearTimeout(timer);
      sock.destroy();
      err ? reject(err) : resolve();
    };
    sock.on('error', finish);
    sock.on('connect', () => sock.write(`delay ${spec}\n`));
    sock.on('data', (d) => {
      out += d;
      const reply = /\b(\d{4}) [A-Za-z]/.exec(out); // "1000 Success"; the banner's years are followed by " - "
      if (reply) finish(reply[1] === '1000' ? null : new Error(`wirefilter ${w.name}: ${out}`));
    });
  });
}

// ---- the coordinator's API, as its user calls it ----

export async function api(pathname, { method = 'GET', body, key = KEY, timeoutMs = 30000 } = {}) {
  const headers = {};
  if (key) headers.Authorization = `Bearer ${key}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(coordinatorURL + pathname, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await res.text();
  return { status: res.status, text, json: () => JSON.parse(text) };
}

export const nodes = async () => (await api('/v1/nodes', { timeoutMs: 5000 })).json();
export const healthyIds = async () => (await nodes()).filter((n) => n.healthy).map((n) => n.id).sort();

const chatBody = (prompt, model, stream) => ({ model, stream, messages: [{ role: 'user', content: prompt }] });

// A plain chat: status, the answer's text and how long it took.
export async function chat(prompt, { model = 'm', timeoutMs = 60000 } = {}) {
  const start = now();
  const res = await api('/v1/chat/completions', { method: 'POST', body: chatBody(prompt, model, false), timeoutMs });
  let content = null;
  if (res.status === 200) content = res.json().choices?.[0]?.message?.content ?? null;
  return { status: res.status, content, body: res.text, ms: now() - start };
}

// A streamed chat read as an OpenAI client reads it: each content piece with its arrival
// time, failures sent inside the stream, and how many [DONE] lines closed it.
export async function streamChat(prompt, { model = 'm', timeoutMs = 60000, onPiece } = {}) {
  const start = now();
  const res = await fetch(coordinatorURL + '/v1/chat/completions', {
    method: 'POST',
    headers: { Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(chatBody(prompt, model, true)),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const out = { status: res.status, pieces: [], errors: [], done: 0, text: '', ms: 0 };
  const decoder = new TextDecoder();
  let buffered = '';
  for await (const bytes of res.body) {
    buffered += decoder.decode(bytes, { stream: true });
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl).trim();
      buffered = buffered.slice(nl + 1);
      if (!line.startsWith('data:')) continue;
      const data = line.slice(5).trim();
      if (data === '[DONE]') {
        out.done++;
        continue;
      }
      const chunk = JSON.parse(data);
      if (chunk.error) {
        out.errors.push(chunk.error.message);
        continue;
      }
      const piece = chunk.choices?.[0]?.delta?.content;
      if (piece) {
        out.pieces.push({ text: piece, at: now() - start });
        out.text += piece;
        onPiece?.(piece);
      }
    }
  }
  out.ms = now() - start;
  return out;
}

// ---- figures ----

const figures = [];
export function figure(line) {
  figures.push(line);
  console.log(`figure: ${line}`);
}

export function writeFigures() {
  const head = `cluster figures (${os.cpus().length} cores; heartbeat ${HEARTBEAT_MS} ms, offline_after ${OFFLINE_AFTER_MS} ms, ` +
    `stall_after ${STALL_AFTER_MS} ms)`;
  fs.writeFileSync(path.join(bed.tmp, 'figures.txt'), [head, ...figures.map((f) => `  ${f}`), ''].join('\n'));
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

// The coordinator process's processor time (seconds) and resident memory (bytes).
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
export function usage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticksPerSecond; // utime + stime
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  return { cpu, rss };
}
