// Terminal throughput: `cat` of a large file through the pseudo-terminal and the WebSocket
// bridge to a client, next to reading the same file through a plain pipe, in one run.
// Loopback only. Usage: node --experimental-websocket bench/terminal_throughput.mjs [MB]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import net from 'node:net';

const megabytes = Number(process.argv[2] ?? 100);
const build = process.env.KW_BUILD_DIR ?? resolve('build');
const dir = mkdtempSync(join(tmpdir(), 'kw-term-bench-'));
const file = join(dir, 'big.txt');
const line = 'x'.repeat(99) + '\n';
writeFileSync(file, line.repeat((megabytes * 1024 * 1024) / 100));
const bytes = megabytes * 1024 * 1024;

const freePort = () => new Promise((ok) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); });
});

const port = await freePort();
writeFileSync(join(dir, 'config.yaml'), `prewarm_model: false\nprovider:\n  ollama_url: http://127.0.0.1:1\n`);
const coord = spawn(join(build, 'kilnworth'), ['-config', 'config.yaml', '-port', String(port)], { cwd: dir, stdio: 'ignore' });
const base = `http://127.0.0.1:${port}`;
try {
  for (let i = 0; i < 100; i++) {
    try { await fetch(`${base}/health`); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
  }
  await fetch(`${base}/api/workspace/root`, { method: 'POST', body: JSON.stringify({ path: dir }) });
  const { id } = await (await fetch(`${base}/api/terminal/start`, { method: 'POST', body: JSON.stringify({ shell: 'sh' }) })).json();

  const ws = new WebSocket(`ws://127.0.0.1:${port}/api/terminal/${id}`);
  await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = fail; });
  let received = 0;
  let start = 0;
  const done = new Promise((ok) => {
    ws.onmessage = (m) => {
      received += typeof m.data === 'string' ? Buffer.byteLength(m.data) : m.data.size;
      if (start && received >= bytes) ok();
    };
  });
  await new Promise((r) => setTimeout(r, 300));  // let the prompt arrive first
  received = 0;
  start = performance.now();
  ws.send(`cat ${file}\n`);
  await Promise.race([done, new Promise((r) => setTimeout(r, 120_000))]);
  const termSeconds = (performance.now() - start) / 1000;
  ws.close();

  const pipeStart = performance.now();
  execFileSync('sh', ['-c', `cat ${file} | wc -c`]);
  const pipeSeconds = (performance.now() - pipeStart) / 1000;

  const mbps = (s) => (megabytes / s).toFixed(1);
  console.log(`terminal: ${mbps(termSeconds)} MB/s (${received} bytes in ${termSeconds.toFixed(2)} s)`);
  console.log(`pipe:     ${mbps(pipeSeconds)} MB/s`);
  console.log(`ratio:    ${(pipeSeconds / termSeconds).toFixed(3)}`);
} finally {
  coord.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
