// Time to first token of streamed chat answers: N sequential streaming requests through the
// coordinator (first content chunk of its server-sent events) next to the same question
// asked straight of the fake model server (first line of its NDJSON stream with text).
// Prints the median and p99 of both and what the coordinator adds.
//
// With KW_COORDINATOR_URL and KW_FAKE_URL set it measures those (bench/chat_load.sh does
// that, with the response cache off); otherwise it starts its own fake model server and
// coordinator from KW_BUILD_DIR (default build/). Loopback only. TTFT_N sets N (200).
import { startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.TTFT_N ?? 200);
const warmup = 10;
const requestTimeoutMs = 10_000;

// Reads a streamed body and resolves with the milliseconds from `start` until `isFirst`
// accepts a record; the rest of the body is drained so the next request starts clean.
async function firstRecordMs(res, start, split, isFirst) {
  if (!res.ok) throw new Error(`status ${res.status}: ${await res.text()}`);
  const decoder = new TextDecoder();
  let buffered = '';
  let at = null;
  for await (const bytes of res.body) {
    if (at !== null) continue;
    buffered += decoder.decode(bytes, { stream: true });
    const parts = buffered.split(split);
    buffered = parts.pop();
    if (parts.some(isFirst)) at = performance.now() - start;
  }
  if (at === null) throw new Error('stream ended without any text');
  return at;
}

// An unnamed SSE event whose data is a chunk with content.
function isContentEvent(event) {
  const lines = event.split('\n');
  if (lines.some((l) => l.startsWith('event:'))) return false;
  const data = lines.filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trimStart()).join('\n');
  if (!data || data === '[DONE]') return false;
  try {
    return Boolean(JSON.parse(data).choices?.[0]?.delta?.content);
  } catch {
    return false;
  }
}

function isTextLine(line) {
  if (!line.trim()) return false;
  try {
    return Boolean(JSON.parse(line).response);
  } catch {
    return false;
  }
}

async function throughCoordinator(base) {
  const start = performance.now();
  const res = await fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'llama3:8b', messages: [{ role: 'user', content: 'hi' }], stream: true }),
    signal: AbortSignal.timeout(requestTimeoutMs),
  });
  return firstRecordMs(res, start, /\r?\n\r?\n/, isContentEvent);
}

async function straightToModel(base) {
  const start = performance.now();
  const res = await fetch(`${base}/api/generate`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'llama3:8b', prompt: 'user: hi\n', stream: true }),
    signal: AbortSignal.timeout(requestTimeoutMs),
  });
  return firstRecordMs(res, start, '\n', isTextLine);
}

async function series(fn, base) {
  for (let i = 0; i < warmup; i++) await fn(base);
  const times = [];
  for (let i = 0; i < N; i++) times.push(await fn(base));
  return times.sort((a, b) => a - b);
}

const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function main() {
  let coordinatorURL = process.env.KW_COORDINATOR_URL;
  let fakeURL = process.env.KW_FAKE_URL;
  let stack = null;
  if (!coordinatorURL || !fakeURL) {
    stack = await startStack({ extraConfig: 'cache:\n  enabled: false' });
    coordinatorURL = stack.coordinator.url;
    fakeURL = stack.fake.url;
  }
  try {
    const coord = await series(throughCoordinator, coordinatorURL);
    const base = await series(straightToModel, fakeURL);
    const row = (name, t) =>
      `${name.padEnd(34)} ${rank(t, 0.5).toFixed(3).padStart(9)} ${rank(t, 0.99).toFixed(3).padStart(9)}`;
    console.log(`time to first token, ${N} sequential streamed requests (ms)`);
    console.log(`${'target'.padEnd(34)} ${'median'.padStart(9)} ${'p99'.padStart(9)}`);
    console.log(row('coordinator /v1/chat/completions', coord));
    console.log(row('fake model /api/generate', base));
    console.log(
      `added by the coordinator: median ${(rank(coord, 0.5) - rank(base, 0.5)).toFixed(3)} ms, ` +
        `p99 ${(rank(coord, 0.99) - rank(base, 0.99)).toFixed(3)} ms`,
    );
  } finally {
    await stack?.stop();
  }
}

main().catch((err) => {
  console.error(`chat_ttft: ${err.stack ?? err}`);
  process.exitCode = 1;
});
