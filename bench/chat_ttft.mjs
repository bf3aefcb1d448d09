// Time to first token of streamed answers: N streamed chat requests through the coordinator
// (until the first content chunk of its server-sent events arrives) next to the same question
// asked straight of the fake model server (until its first NDJSON line with text), one of
// each in turn. Prints the median and p99 of both and what the coordinator adds.
//
// Each side is asked over one kept-alive socket this script drives itself: node's own HTTP
// client spends more time on an answer than the coordinator does, and spends it differently
// on the two kinds of stream, which would blur the difference measured.
//
// With KW_COORDINATOR_URL and KW_FAKE_URL set it measures those (bench/chat_load.sh does
// that, with the response cache off); otherwise it starts its own fake model server and
// coordinator from KW_BUILD_DIR (default build/). Loopback only. TTFT_N sets N (200).
import net from 'node:net';
import { startStack } from '../tests/e2e/support.mjs';

const N = Number(process.env.TTFT_N ?? 200);
const warmup = 20;
const requestTimeoutMs = 10_000;

// One kept-alive connection that sends a request and resolves with the milliseconds until
// `firstText` matches what has arrived, after reading the chunked answer to its end.
class StreamClient {
  constructor(url) {
    this.url = new URL(url);
    this.socket = null;
    this.pending = null;
  }

  async connect() {
    this.socket = net.connect({ host: this.url.hostname, port: Number(this.url.port), noDelay: true });
    await new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
    this.socket.on('data', (bytes) => this.pending?.onData(bytes));
    this.socket.on('error', (err) => this.pending?.fail(err));
    this.socket.on('close', () => this.pending?.fail(new Error('connection closed')));
  }

  ask(path, body, firstText) {
    const head =
      `POST ${path} HTTP/1.1\r\nHost: ${this.url.host}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n`;
    return new Promise((resolve, reject) => {
      let text = '';
      let at = null;
      const timer = setTimeout(() => this.pending?.fail(new Error('no answer in time')), requestTimeoutMs);
      const start = performance.now();
      this.pending = {
        onData: (bytes) => {
          text += bytes.toString('latin1');
          if (at === null && firstText.test(text)) at = performance.now() - start;
          if (!text.endsWith('\r\n0\r\n\r\n')) return;
          clearTimeout(timer);
          this.pending = null;
          if (!text.startsWith('HTTP/1.1 200')) reject(new Error(`answered ${text.slice(0, 200)}`));
          else if (at === null) reject(new Error('stream ended without any text'));
          else resolve(at);
        },
        fail: (err) => {
          clearTimeout(timer);
          this.pending = null;
          reject(err);
        },
      };
      this.socket.write(head + body);
    });
  }

  close() {
    this.socket?.destroy();
  }
}

const chatBody = JSON.stringify({ model: 'llama3:8b', messages: [{ role: 'user', content: 'hi' }], stream: true });
const generateBody = JSON.stringify({ model: 'llama3:8b', prompt: 'user: hi\n', stream: true });
// A content chunk with text in it, and an NDJSON line with text in it.
const chatText = /"delta":\{"content":"[^"]/;
const generateText = /"response":"[^"]/;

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
  const coordinator = new StreamClient(coordinatorURL);
  const model = new StreamClient(fakeURL);
  try {
    await coordinator.connect();
    await model.connect();
    const coord = [];
    const base = [];
    for (let i = 0; i < warmup + N; i++) {
      const c = await coordinator.ask('/v1/chat/completions', chatBody, chatText);
      const b = await model.ask('/api/generate', generateBody, generateText);
      if (i >= warmup) {
        coord.push(c);
        base.push(b);
      }
    }
    coord.sort((a, b) => a - b);
    base.sort((a, b) => a - b);
    const row = (name, t) =>
      `${name.padEnd(34)} ${rank(t, 0.5).toFixed(3).padStart(9)} ${rank(t, 0.99).toFixed(3).padStart(9)}`;
    console.log(`time to first token, ${N} streamed requests each, in turn (ms)`);
    console.log(`${'target'.padEnd(34)} ${'median'.padStart(9)} ${'p99'.padStart(9)}`);
    console.log(row('coordinator /v1/chat/completions', coord));
    console.log(row('fake model /api/generate', base));
    console.log(
      `added by the coordinator: median ${(rank(coord, 0.5) - rank(base, 0.5)).toFixed(3)} ms, ` +
        `p99 ${(rank(coord, 0.99) - rank(base, 0.99)).toFixed(3)} ms`,
    );
  } finally {
    coordinator.close();
    model.close();
    await stack?.stop();
  }
}

main().catch((err) => {
  console.error(`chat_ttft: ${err.stack ?? err}`);
  process.exitCode = 1;
});
