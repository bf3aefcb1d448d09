// The cluster across hosts: a keyed coordinator and three workers, each on a host (network
// namespace) of its own with its own model server, joined by links that the scenarios cut,
// slow down and make lossy; then a simulated fleet of 1,000 nodes. Made and run by
// tests/cluster/run.sh. Times are printed as figures and asserted only loosely: the bounds
// say "within the failover bound", not "this fast".
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import * as b from './bed.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const W = b.bed.workers;
const allIds = W.map(b.nodeId).sort();
const fakes = new Map();
const workers = new Map();
let coordinator;

const sameIds = (a, c) => JSON.stringify(a) === JSON.stringify(c);
const allHealthy = async () => sameIds(await b.healthyIds(), allIds);
const waitAllHealthy = (what, timeoutMs = 15000) => b.waitUntil(what, allHealthy, { timeoutMs, everyMs: 50 });
const nodeOf = async (w) => (await b.nodes()).find((n) => n.id === b.nodeId(w));
const othersThan = (w) => W.filter((o) => o !== w).map(b.answerOf);

// The worker whose model server got the next generate request.
async function serving(counts) {
  let found = null;
  await b.waitUntil('a worker taking the request', () => {
    found = W.find((w) => b.generates(fakes.get(w.name)) > counts.get(w.name));
    return Boolean(found);
  }, { timeoutMs: 5000, everyMs: 10 });
  return found;
}
const generateCounts = () => new Map(W.map((w) => [w.name, b.generates(fakes.get(w.name))]));

async function inParallel(n, limit, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: limit }, async () => {
    while (next < n) await fn(next++);
  }));
}

before(async () => {
  coordinator = await b.startCoordinator();
  await Promise.all(W.map(async (w) => fakes.set(w.name, await b.startFake(w))));
  await Promise.all(W.map(async (w) => workers.set(w.name, await b.startWorker(w))));
  await waitAllHealthy('three workers registered');
});

after(async () => {
  b.writeFigures();
  await b.stopAll();
});

test('workers on other hosts join a keyed coordinator', async () => {
  const anonymous = await b.api('/v1/nodes/register', { method: 'POST', key: null, body: { id: 'intruder', address: '10.77.0.99:1' } });
  assert.equal(anonymous.status, 401);
  const list = await b.nodes();
  assert.deepEqual(list.map((n) => n.id).sort(), allIds);
  for (const w of W) {
    assert.equal(list.find((n) => n.id === b.nodeId(w)).address, `${w.ip}:9000`);
    assert.doesNotMatch(workers.get(w.name).output, /heartbeat error/);
  }
  const r = await b.chat('hello');
  assert.equal(r.status, 200, r.body);
});

test('a worker cut off in the middle of a request: another worker answers', async () => {
  const counts = generateCounts();
  const asked = b.chat('sleep=2500 explain this while the link goes down');
  const w = await serving(counts);
  const cutAt = b.now();
  b.cutOff(w);
  try {
    const r = await asked;
    const took = b.now() - cutAt;
    assert.equal(r.status, 200, r.body);
    assert.ok(othersThan(w).includes(r.content), r.content);
    // The stall period, the second model's 2.5 s, and room for a slow machine.
    assert.ok(took < b.STALL_AFTER_MS + 2500 + 5000, `answered ${b.secs(took)} after the cut`);
    b.figure(`failover, worker cut off mid-request: one answer, from another worker, ${b.secs(took)} after the cut ` +
      `(stall_after ${b.STALL_AFTER_MS} ms, then the second model's 2.5 s)`);
  } finally {
    b.heal(w);
  }
  await waitAllHealthy('the cut-off worker back');
});

test('a worker frozen (SIGSTOP) before its first streamed piece: the whole stream comes from another', async () => {
  const counts = generateCounts();
  const asked = b.streamChat('sleep=2500 stream this while the worker freezes');
  const w = await serving(counts);
  const proc = workers.get(w.name).proc;
  const frozeAt = b.now();
  proc.kill('SIGSTOP');
  try {
    const r = await asked;
    const took = b.now() - frozeAt;
    assert.equal(r.status, 200);
    assert.deepEqual(r.errors, []);
    assert.equal(r.done, 1);
    assert.ok(othersThan(w).includes(r.text), r.text);
    assert.ok(took < b.STALL_AFTER_MS + 2500 + 5000, `streamed ${b.secs(took)} after the freeze`);
    b.figure(`failover, worker frozen before its first piece: the stream came whole from another worker ` +
      `${b.secs(took)} after the freeze`);
  } finally {
    proc.kill('SIGCONT');
  }
  await waitAllHealthy('the frozen worker back');
});

test('a worker cut off while idle goes offline, and comes back once when the link heals', async () => {
  const w = W[1];
  const cutAt = b.now();
  b.cutOff(w);
  let offline;
  try {
    offline = await b.waitUntil('offline in the listing', async () => !(await nodeOf(w)).healthy, {
      timeoutMs: b.OFFLINE_AFTER_MS + b.PROBE_TIMEOUT_MS + 4000, everyMs: 50,
    });
    const r = await b.chat('while one is away');
    assert.equal(r.status, 200);
    assert.ok(othersThan(w).includes(r.content));
  } finally {
    b.heal(w);
  }
  const back = await b.waitUntil('back in the listing', async () => (await nodeOf(w)).healthy, { timeoutMs: 8000, everyMs: 50 });
  // Once back it stays: a probe that went out during the cut must not take it offline again,
  // and it is listed once.
  const until = b.now() + b.PROBE_TIMEOUT_MS + b.HEARTBEAT_MS;
  while (b.now() < until) {
    const list = await b.nodes();
    assert.equal(list.length, 3);
    assert.ok(list.find((n) => n.id === b.nodeId(w)).healthy, 'offline again after it was back');
    await b.sleepMs(100);
  }
  assert.ok(back < b.HEARTBEAT_MS * 2 + 1000, `back ${b.secs(back)} after the link healed`);
  b.figure(`worker cut off while idle: listed offline ${b.secs(offline)} after the cut, back ${b.secs(back)} after ` +
    `the link healed, listed once throughout (cut to heal ${b.secs(b.now() - cutAt)})`);
});

test('200 ms ± 50 ms links: the near worker answers, the far ones stay healthy, streams keep their pace', async () => {
  const [far1, far2, near] = W;
  await b.setDelay(far1, '100+25'); // per direction: 200 ms ± 50 ms a round trip
  await b.setDelay(far2, '100+25');
  try {
    await b.waitUntil('the probes measuring the distance', async () => {
      const list = await b.nodes();
      return [far1, far2].every((w) => (list.find((n) => n.id === b.nodeId(w)).rtt_ms ?? 0) > 150);
    }, { timeoutMs: 10000 });
    const until = b.now() + 3 * b.HEARTBEAT_MS;
    while (b.now() < until) {
      assert.ok(await allHealthy(), 'a far worker went offline');
      await b.sleepMs(200);
    }
    for (let i = 0; i < 6; i++) {
      const r = await b.chat(`near or far ${i}`);
      assert.equal(r.content, b.answerOf(near), 'a far worker answered');
    }
    const s = await b.streamChat('pace=100 a paced stream over a far link', { model: `m-${far1.name}` });
    assert.equal(s.text, b.answerOf(far1));
    const gaps = s.pieces.slice(1).map((p, i) => p.at - s.pieces[i].at);
    const median = b.percentile(gaps, 50);
    assert.ok(median > 50 && median < 200, `pieces ${median.toFixed(0)} ms apart, paced at 100 ms`);
    const list = await b.nodes();
    const rtt = (w) => list.find((n) => n.id === b.nodeId(w)).rtt_ms;
    b.figure(`200 ms ± 50 ms links: probe round trips ${rtt(far1)} / ${rtt(far2)} ms far, ${rtt(near)} ms near; ` +
      `6 of 6 chats answered by the near worker; a stream paced at 100 ms over a far link: first piece after ` +
      `${b.secs(s.pieces[0].at)}, pieces ${median.toFixed(0)} ms apart (p90 ${b.percentile(gaps, 90).toFixed(0)} ms)`);
  } finally {
    await b.setDelay(far1, '0');
    await b.setDelay(far2, '0');
  }
});

test('5 % packet loss on every worker link: no chat lost or answered twice', async () => {
  for (const w of W) b.lossy(w, 5);
  const total = () => W.reduce((n, w) => n + b.generates(fakes.get(w.name)), 0);
  const sentBefore = total();
  const results = [];
  const chats = 30;
  try {
    await inParallel(chats, 3, async (i) => {
      results[i] = i % 2 ? await b.streamChat(`lossy stream ${i}`) : await b.chat(`lossy ${i}`);
    });
  } finally {
    for (const w of W) b.heal(w);
  }
  const answers = W.map(b.answerOf);
  results.forEach((r, i) => {
    if (i % 2) {
      assert.deepEqual(r.errors, [], `stream ${i}`);
      assert.equal(r.done, 1, `stream ${i}`);
      assert.ok(answers.includes(r.text), `stream ${i}: ${r.text}`);
    } else {
      assert.equal(r.status, 200, `chat ${i}: ${r.body}`);
      assert.ok(answers.includes(r.content), `chat ${i}: ${r.content}`);
    }
  });
  const sent = total() - sentBefore;
  const ms = results.map((r) => r.ms);
  // A request sent twice would be a failover from a node taken for stalled.
  assert.ok(sent >= chats && sent <= chats + 2, `${sent} requests for ${chats} chats`);
  b.figure(`5 % loss each way on every link: ${chats} of ${chats} chats answered once (half streamed, 3 at a time), ` +
    `${sent} requests reached the model servers; chat time p50 ${b.secs(b.percentile(ms, 50))}, ` +
    `max ${b.secs(Math.max(...ms))}`);
  await waitAllHealthy('all healthy after the loss');
});

test('the coordinator restarted: the workers register again by themselves', async () => {
  await coordinator.stop();
  coordinator = await b.startCoordinator();
  const back = await waitAllHealthy('the workers registered again', 10000);
  for (const w of W) assert.match(workers.get(w.name).output, /registering again/);
  const r = await b.chat('after the restart');
  assert.equal(r.status, 200, r.body);
  assert.ok(back < 2 * b.HEARTBEAT_MS + 3000, `registered again ${b.secs(back)} after the restart`);
  b.figure(`coordinator restarted: all three workers registered again ${b.secs(back)} after it answered`);
});

test("a worker's model server killed: its stream ends with an error, its node leaves the rotation and comes back", async () => {
  const w = W[0];
  let killedAt = 0;
  const r = await b.streamChat('pace=400 a long answer', {
    model: `m-${w.name}`, // only this worker lists it
    onPiece: () => {
      if (killedAt) return;
      killedAt = b.now();
      fakes.get(w.name).proc.kill('SIGKILL');
    },
  });
  const ended = b.now() - killedAt;
  assert.ok(killedAt > 0, 'no piece arrived');
  assert.equal(r.errors.length, 1, JSON.stringify(r));
  assert.equal(r.done, 1);
  assert.ok(ended < 3000, `the stream ended ${b.secs(ended)} after the kill`);

  const out = await b.waitUntil('the node out of rotation', async () => {
    const n = await nodeOf(w);
    return !n.healthy && Boolean(n.model_server_error);
  }, { timeoutMs: 10000, everyMs: 50 });
  const outAfterKill = b.now() - killedAt;
  // Out of rotation, not failed over from: no chat goes to it meanwhile.
  const failovers = () => coordinator.output.split('failing over').length;
  const failoversBefore = failovers();
  for (let i = 0; i < 3; i++) {
    const c = await b.chat(`with one model server down ${i}`);
    assert.equal(c.status, 200, c.body);
    assert.ok(othersThan(w).includes(c.content), c.content);
  }
  assert.equal(failovers(), failoversBefore, 'a chat still went to the node whose model server is down');

  fakes.set(w.name, await b.startFake(w));
  const startedAt = b.now();
  await waitAllHealthy('back once its model server answers');
  const back = b.now() - startedAt;
  assert.ok((await nodeOf(w)).models.includes(`m-${w.name}`));
  assert.ok(outAfterKill < 2 * b.HEARTBEAT_MS + 2000, `out of rotation ${b.secs(outAfterKill)} after the kill`);
  b.figure(`model server killed mid-stream: the stream ended with an error event ${b.secs(ended)} after the kill; ` +
    `the node out of rotation ${b.secs(outAfterKill)} after it (${b.secs(out)} after the stream ended), back ` +
    `${b.secs(back)} after the model server restarted`);
});

test('1,000 simulated nodes registering and heartbeating: what the coordinator spends', async () => {
  const pid = coordinator.proc.pid;
  const idle0 = b.usage(pid);
  await b.sleepMs(2000);
  const idle1 = b.usage(pid);
  const idleCores = (idle1.cpu - idle0.cpu) / 2;
  const smallChats = [];
  for (let i = 0; i < 5; i++) smallChats.push((await b.chat(`three nodes ${i}`)).ms);
  const listSmall = [];
  for (let i = 0; i < 5; i++) {
    const t = b.now();
    await b.nodes();
    listSmall.push(b.now() - t);
  }

  const count = 1000;
  const seconds = 14;
  const fleetRun = b.startFleet(path.join(here, 'fleet.mjs'), count, seconds);
  const registered = await b.waitUntil('the fleet registered', async () => (await b.nodes()).length >= count + 3, {
    timeoutMs: 30000, everyMs: 200,
  });
  await b.sleepMs(2 * b.HEARTBEAT_MS);
  const s0 = b.usage(pid);
  const t0 = b.now();
  const listing = [];
  const bigChats = [];
  let listedBytes = 0;
  let healthyLeast = Infinity;
  for (let i = 0; i < 10; i++) {
    const t = b.now();
    const res = await b.api('/v1/nodes', { timeoutMs: 10000 });
    listing.push(b.now() - t);
    listedBytes = res.text.length;
    const list = res.json();
    assert.equal(list.length, count + 3);
    healthyLeast = Math.min(healthyLeast, list.filter((n) => n.healthy).length);
    bigChats.push((await b.chat(`a thousand nodes ${i}`)).ms);
    await b.sleepMs(300);
  }
  const s1 = b.usage(pid);
  const window = (b.now() - t0) / 1000;
  const cores = (s1.cpu - s0.cpu) / window;
  const fleet = await fleetRun;

  assert.equal(fleet.error_count, 0, JSON.stringify(fleet.errors));
  assert.equal(fleet.probed_nodes, count, 'some nodes were never probed');
  assert.ok(fleet.probe_rounds_ms.length > 0, `no complete health-check round: ${fleet.round_sizes}`);
  assert.ok(fleet.heartbeat_ms.p99 < 1000, `heartbeat p99 ${fleet.heartbeat_ms.p99} ms`);
  assert.equal((await b.nodes()).length, 3, 'the fleet did not leave');
  // Every node beats every second; one whose probe answered late is out until its next beat.
  assert.ok(healthyLeast >= 0.95 * (count + 3), `only ${healthyLeast} of ${count + 3} nodes healthy at one point`);

  const perNodeKiB = (s1.rss - idle1.rss) / count / 1024;
  const events = fleet.heartbeats_per_s + count / (b.HEARTBEAT_MS / 1000); // heartbeats and probes per second
  b.figure(`1,000 nodes: registered in ${b.secs(fleet.register_all_ms)} (16 at a time, p50 ${fleet.register_ms.p50} ms); ` +
    `${fleet.heartbeats_per_s} heartbeats/s answered in p50 ${fleet.heartbeat_ms.p50} ms, p99 ${fleet.heartbeat_ms.p99} ms; ` +
    `at least ${healthyLeast} of ${count + 3} nodes listed healthy throughout`);
  b.figure(`1,000 nodes: health-check round (1,000 probes, 128 at a time) ${b.percentile(fleet.probe_rounds_ms, 50)} ms ` +
    `median, ${Math.max(...fleet.probe_rounds_ms)} ms longest of ${fleet.probe_rounds_ms.length}; a round began every ` +
    `${b.percentile(fleet.probe_round_every_ms, 50)} ms (median; the period is ${b.HEARTBEAT_MS} ms)`);
  b.figure(`1,000 nodes: coordinator CPU ${(cores * 100).toFixed(0)} % of one core (idle with 3 nodes: ` +
    `${(idleCores * 100).toFixed(1)} %), ${((cores * 1e6) / events).toFixed(0)} µs per heartbeat or probe; ` +
    `RSS +${((s1.rss - idle1.rss) / 1048576).toFixed(1)} MB (${perNodeKiB.toFixed(1)} KiB per node)`);
  b.figure(`1,000 nodes: GET /v1/nodes (${(listedBytes / 1024).toFixed(0)} KiB) p50 ${b.percentile(listing, 50).toFixed(1)} ms ` +
    `(3 nodes: ${b.percentile(listSmall, 50).toFixed(1)} ms); chat round trip p50 ${b.percentile(bigChats, 50).toFixed(1)} ms ` +
    `with 1,003 nodes, ${b.percentile(smallChats, 50).toFixed(1)} ms with 3; registered in ${b.secs(registered)}`);
});
