// Starts the real coordinator binary next to the fake model server, on loopback ports,
// with a throw-away working folder, and stops both again. Every wait is bounded; a
// failure to start carries the process's own output so the reason is visible.
import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = path.resolve(process.env.KW_BUILD_DIR ?? path.join(here, '..', '..', 'build'));
const coordinatorBin = path.join(buildDir, 'kilnworth');
const fakeBin = path.join(buildDir, 'tests', 'fake_model_server');

const startTimeoutMs = 15_000;
const stopTimeoutMs = 5_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A child process whose stdout and stderr are kept for error messages and for waiting on
// a line it prints.
export class Child {
  constructor(name, bin, args, cwd) {
    this.name = name;
    this.output = '';
    this.exited = null;
    this.proc = spawn(bin, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exitPromise = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exited = { code, signal };
        resolve(this.exited);
      });
      this.proc.on('error', (err) => {
        this.output += `\n[spawn error] ${err.message}\n`;
        this.exited = { code: null, signal: null, error: err.message };
        resolve(this.exited);
        this.proc.emit('kw-output');
      });
    });
    for (const s of [this.proc.stdout, this.proc.stderr]) {
      s.setEncoding('utf8');
      s.on('data', (d) => {
        this.output += d;
        this.proc.emit('kw-output');
      });
    }
  }

  // Resolves with the match once `pattern` appears in the output; rejects when the process
  // ends first or the time runs out.
  waitFor(pattern, timeoutMs = startTimeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.output.match(pattern);
        if (m) return finish(null, m);
        if (this.exited) return finish(new Error(`${this.name} exited (${JSON.stringify(this.exited)}) before printing ${pattern}:\n${this.output}`));
      };
      const timer = setTimeout(
        () => finish(new Error(`${this.name} did not print ${pattern} within ${timeoutMs} ms:\n${this.output}`)),
        timeoutMs,
      );
      const finish = (err, m) => {
        clearTimeout(timer);
        this.proc.off('kw-output', check);
        this.proc.off('exit', check);
        err ? reject(err) : resolve(m);
      };
      this.proc.on('kw-output', check);
      this.proc.on('exit', check);
      check();
    });
  }

  async stop() {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = new Promise((r) => setTimeout(r, stopTimeoutMs, 'timeout'));
    if ((await Promise.race([this.exitPromise, timer])) === 'timeout') {
      this.proc.kill('SIGKILL');
      await this.exitPromise;
    }
    return this.exited;
  }
}

// The fake model server. Options map to its flags: response, models (array), delayMs, key;
// `flags` are passed on as they are (e.g. ['-chunk-delay-ms', '5']).
export async function startFake({ response, models, delayMs, key, strictModels, flags = [] } = {}) {
  const port = await freePort();
  const args = ['-port', String(port), ...flags];
  if (response !== undefined) args.push('-response', response);
  if (models !== undefined) args.push('-models', models.join(','));
  if (delayMs !== undefined) args.push('-delay-ms', String(delayMs));
  if (key !== undefined) args.push('-key', key);
  if (strictModels) args.push('-strict-models', '1');
  const child = new Child('fake_model_server', fakeBin, args);
  try {
    await child.waitFor(/listening on (\d+)/);
  } catch (err) {
    await child.stop();
    throw err;
  }
  return { port, url: `http://127.0.0.1:${port}`, child, stop: () => child.stop(), log: () => child.output };
}

// The coordinator, using the fake as its local model server. `extraConfig` is YAML text
// appended to the base configuration (e.g. an auth or cache section); `provider` holds
// lines of the provider section that reach the fake another way (an OpenAI-compatible
// backend, a remote provider), and `localNode: false` when no local node is expected then.
export async function startCoordinator({ fakePort, extraConfig = '', provider, localNode = true }) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'kw-e2e-'));
  const config = [
    'prewarm_model: false',
    'heartbeat: 1s',
    `db: ${path.join(dir, 'kw.db')}`,
    'provider:',
    ...(provider ?? [`ollama_url: http://127.0.0.1:${fakePort}`]).map((l) => `  ${l}`),
    extraConfig,
  ].join('\n');
  await writeFile(path.join(dir, 'config.yaml'), config + '\n');
  const port = await freePort();
  const child = new Child('kilnworth', coordinatorBin, ['-config', 'config.yaml', '-port', String(port)], dir);
  const stop = async () => {
    const exit = await child.stop();
    await rm(dir, { recursive: true, force: true });
    return exit;
  };
  try {
    await child.waitFor(/kilnworth listening on \S*:(\d+)/);
    if (localNode && !/self-registered local node/.test(child.output)) {
      throw new Error(`kilnworth did not register the fake model server as its local node:\n${child.output}`);
    }
  } catch (err) {
    await stop();
    throw err;
  }
  return { port, url: `http://127.0.0.1:${port}`, dir, child, stop, log: () => child.output };
}

// Fake plus coordinator in one step; `stop` ends both, the coordinator first.
// `provider(fakePort)`, when given, makes the provider section's lines.
export async function startStack({ fake = {}, extraConfig, provider, localNode } = {}) {
  const f = await startFake(fake);
  let c;
  try {
    c = await startCoordinator({ fakePort: f.port, extraConfig, provider: provider?.(f.port), localNode });
  } catch (err) {
    await f.stop();
    throw err;
  }
  return {
    fake: f,
    coordinator: c,
    baseURL: `${c.url}/v1`,
    stop: async () => {
      await c.stop();
      await f.stop();
    },
    // Both processes' output, for assertion messages.
    logs: () => `--- kilnworth ---\n${c.log()}\n--- fake_model_server ---\n${f.log()}`,
  };
}

// Polls `check` until it holds; fails naming `what` after `timeoutMs`.
export async function waitUntil(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The times the coordinator's request log gives for `method path` in `logText` ("POST
// /v1/code/completions 200 812.345µs"), in milliseconds, in order.
export function requestLogTimes(logText, method, route) {
  const pattern = new RegExp(`^\\S+ \\S+ ${method} ${route.replace(/[/?]/g, '\\$&')} \\d{3} (\\S+)$`);
  const unit = { ns: 1e-6, µs: 1e-3, us: 1e-3, ms: 1, s: 1e3 };
  return logText
    .split('\n')
    .map((l) => l.match(pattern)?.[1].match(/^([\d.]+)(ns|µs|us|ms|s)$/))
    .filter(Boolean)
    .map((m) => Number(m[1]) * unit[m[2]]);
}
