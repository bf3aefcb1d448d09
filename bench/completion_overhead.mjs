// Inline completion: N sequential POST /v1/code/completions with a suffix (fill-in-the-middle
// on the fake model server, a new prefix each time so the cache never answers), the same
// request repeated (answered from the cache), both also timed inside the coordinator (its
// request log), and the same fill-in-the-middle request sent straight to the fake's
// /api/generate. Prints the median and p99 of each and what the coordinator adds end to end
// (which includes this script reading the coordinator's log as it runs). Starts its own fake model server and coordinator from KW_BUILD_DIR
// (default build/). Loopback only. COMPLETION_N sets N (500).
import { requestLogTimes, startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.COMPLETION_N ?? 500);
const warmup = 20;
const suffix = '\n\treturn nil\n}\n';
const prefixAt = (i) => `package main\n\nfunc handler${i}(w http.ResponseWriter, r *http.Request) error {\n\t`;

async function timed(url, body, check) {
  const start = performance.now();
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const answer = await res.json();
  if (!res.ok || !check(answer)) throw new Error(`${res.status}: ${JSON.stringify(answer)}`);
  return performance.now() - start;
}

async function series(fn) {
  for (let i = 0; i < warmup; i++) await fn(-1 - i);
  const times = [];
  for (let i = 0; i < N; i++) times.push(await fn(i));
  return times.sort((a, b) => a - b);
}

const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function main() {
  const stack = await startStack();
  try {
    const complete = `${stack.coordinator.url}/v1/code/completions`;
    const ask = (prefix) => ({ path: 'main.go', language: 'go', prefix, suffix, model: 'llama3:8b' });
    const own = async (from) => {
      await new Promise((r) => setTimeout(r, 200)); // the log line follows the answer
      return requestLogTimes(stack.coordinator.log().slice(from), 'POST', '/v1/code/completions').sort((a, b) => a - b);
    };
    const fimFrom = stack.coordinator.log().length;
    const fim = await series((i) => timed(complete, ask(prefixAt(i)), (a) => a.mode === 'fim' && !a.cached));
    const fimOwn = await own(fimFrom);
    const logFrom = stack.coordinator.log().length;
    const hit = await series(() => timed(complete, ask(prefixAt(0)), (a) => a.cached === true));
    const hitOwn = await own(logFrom);
    const direct = await series((i) =>
      timed(`${stack.fake.url}/api/generate`, { model: 'llama3:8b', prompt: prefixAt(i), suffix, stream: false }, (a) => typeof a.response === 'string'),
    );
    const row = (name, t) => `${name.padEnd(44)} ${rank(t, 0.5).toFixed(3).padStart(9)} ${rank(t, 0.99).toFixed(3).padStart(9)}`;
    console.log(`Inline completion, ${N} sequential requests (ms)`);
    console.log(`${'path'.padEnd(44)} ${'median'.padStart(9)} ${'p99'.padStart(9)}`);
    console.log(row('coordinator, fill-in-the-middle', fim));
    console.log(row('coordinator, answered from the cache', hit));
    console.log(row('model server /api/generate directly', direct));
    console.log(row('fill-in-the-middle, coordinator\'s own time (log)', fimOwn));
    console.log(row('cache hits, coordinator\'s own time (log)', hitOwn));
    console.log(`added by the coordinator, end to end: median ${(rank(fim, 0.5) - rank(direct, 0.5)).toFixed(3)} ms, p99 ${(rank(fim, 0.99) - rank(direct, 0.99)).toFixed(3)} ms`);
  } finally {
    await stack.stop();
  }
}

main().catch((err) => {
  console.error(`completion_overhead: ${err.stack ?? err}`);
  process.exitCode = 1;
});
