// Tool-calling chat: N sequential POST /v1/chat/completions carrying tools (a new question
// each time so the cache never answers; the fake model server answers with a tool call),
// and the same conversation sent straight to the fake's /api/chat in Ollama's form. Prints
// the median and p99 of each and what the coordinator adds at the median, with the machine's
// processor count. For comparison, the same with a prompt-only chat (no tools: one prompt to
// /api/generate, the path such chats always took). Starts its own fake model server and
// coordinator from KW_BUILD_DIR (default build/). Loopback only. TOOL_CHAT_N sets N (500).
import { readFileSync } from 'node:fs';
import os from 'node:os';

import { requestLogTimes, startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.TOOL_CHAT_N ?? 500);
const warmup = 20;
const model = 'llama3:8b';
const parameters = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };
const tools = [{ type: 'function', function: { name: 'get_weather', description: 'The weather in a city', parameters } }];
const question = (i) => `What is the weather in city number ${i}?`;

async function timed(url, body, check) {
  const start = performance.now();
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const answer = await res.json();
  if (!res.ok || !check(answer)) throw new Error(`${res.status}: ${JSON.stringify(answer)}`);
  return performance.now() - start;
}

// The coordinator's processor time so far (user and system, all threads), in clock ticks.
const cpuTicks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
const ticksPerSecond = 100;

const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function main() {
  const stack = await startStack();
  try {
    const messages = (i) => [{ role: 'user', content: question(i) }];
    // Interleaved rounds, so that a slow spell of the machine falls on both sides alike.
    const through = [];
    const direct = [];
    const coordinatorCall = (i) =>
      timed(`${stack.coordinator.url}/v1/chat/completions`, { model, messages: messages(i), tools }, (a) => a.choices?.[0]?.finish_reason === 'tool_calls');
    const directCall = (i) =>
      timed(`${stack.fake.url}/api/chat`, { model, messages: messages(i), tools, stream: false }, (a) => a.message?.tool_calls?.length === 1);
    const promptThrough = [];
    const promptDirect = [];
    const promptCall = (i) =>
      timed(`${stack.coordinator.url}/v1/chat/completions`, { model, messages: messages(i) }, (a) => a.choices?.[0]?.finish_reason === 'stop');
    const generateCall = (i) =>
      timed(`${stack.fake.url}/api/generate`, { model, prompt: `user: ${question(i)}\n`, stream: false }, (a) => typeof a.response === 'string');
    for (let i = 0; i < warmup; i++) {
      await coordinatorCall(-1 - i);
      await directCall(-1 - i);
    }
    const pid = stack.coordinator.child.proc.pid;
    const logFrom = stack.coordinator.log().length;
    let ticks = cpuTicks(pid);
    for (let i = 0; i < N; i++) {
      through.push(await coordinatorCall(i));
      direct.push(await directCall(i));
    }
    const toolCpu = cpuTicks(pid) - ticks;
    await new Promise((r) => setTimeout(r, 200)); // the log line follows the answer
    const own = requestLogTimes(stack.coordinator.log().slice(logFrom), 'POST', '/v1/chat/completions').sort((a, b) => a - b);
    ticks = cpuTicks(pid);
    for (let i = 0; i < N; i++) {
      promptThrough.push(await promptCall(N + i));
      promptDirect.push(await generateCall(N + i));
    }
    const promptCpu = cpuTicks(pid) - ticks;
    for (const t of [through, direct, promptThrough, promptDirect]) t.sort((a, b) => a - b);
    const row = (name, t) => `${name.padEnd(40)} ${rank(t, 0.5).toFixed(3).padStart(9)} ${rank(t, 0.99).toFixed(3).padStart(9)}`;
    console.log(`Tool-calling chat, ${N} sequential requests (ms), ${os.cpus().length} processors`);
    console.log(`${'path'.padEnd(40)} ${'median'.padStart(9)} ${'p99'.padStart(9)}`);
    console.log(row('coordinator /v1/chat/completions', through));
    console.log(row('model server /api/chat directly', direct));
    console.log(row("coordinator's own time (its request log)", own));
    console.log(row('prompt-only chat through the coordinator', promptThrough));
    console.log(row('model server /api/generate directly', promptDirect));
    const added = (a, b) => `p50 ${(rank(a, 0.5) - rank(b, 0.5)).toFixed(3)} ms, p99 ${(rank(a, 0.99) - rank(b, 0.99)).toFixed(3)} ms`;
    console.log(`added by the coordinator to a tool-calling chat: ${added(through, direct)}`);
    console.log(`added by the coordinator to a prompt-only chat: ${added(promptThrough, promptDirect)}`);
    const perRequest = (t) => ((t / ticksPerSecond) * 1e6 / N).toFixed(0);
    console.log(`coordinator processor time per request (its background work over the phase included): tool-calling ${perRequest(toolCpu)} us, prompt-only ${perRequest(promptCpu)} us`);
    console.log(`load average when done: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  } finally {
    await stack.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
