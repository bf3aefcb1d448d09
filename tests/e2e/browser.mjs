// Debian's Chromium driven by playwright-core, for the web client suites. The browser may
// talk to the coordinator only: every other host fails to resolve, and any request or
// WebSocket aimed elsewhere is recorded so the suite can fail on it.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { startDevProxy } from './dev_proxy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifactsDir = path.join(here, 'artifacts');

const chromiumPath = process.env.KW_CHROMIUM ?? '/usr/bin/chromium';

// With KW_DEV_WEB_ROOT set, the page comes from that folder through a loopback proxy in
// front of the coordinator (see dev_proxy.mjs); `baseURL` is where the browser goes.
export async function launchBrowser(coordinatorURL) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'kw-chromium-'));
  const devRoot = process.env.KW_DEV_WEB_ROOT;
  const proxy = devRoot ? await startDevProxy(devRoot, coordinatorURL) : null;
  const baseURL = proxy?.url ?? coordinatorURL;
  const allowedHost = new URL(baseURL).host;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Nothing but loopback resolves, so a stray fetch fails fast instead of leaving.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseURL });
  const foreign = [];
  const problems = [];
  const check = (url) => {
    const u = new URL(url);
    if (['data:', 'blob:', 'about:'].includes(u.protocol)) return;
    if (u.host !== allowedHost) foreign.push(url);
  };
  context.on('request', (req) => check(req.url()));
  const watchPage = (page) => {
    page.on('websocket', (ws) => check(ws.url()));
    // Something the page's Content-Security-Policy refused is a page that does not work
    // (an editor without workers, a terminal without its styles).
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) problems.push(`refused by the page's policy: ${msg.text()}`);
    });
    page.on('pageerror', (err) => {
      problems.push(`page error: ${err.message}`);
      // KW_DEBUG_STACK=1 prints where a page error came from.
      if (process.env.KW_DEBUG_STACK) console.log('page error', err.stack);
    });
  };
  context.on('page', watchPage);
  const page = context.pages()[0] ?? (await context.newPage());
  watchPage(page);
  await mkdir(artifactsDir, { recursive: true });
  return {
    baseURL,
    context,
    page,
    foreign,
    problems,
    screenshot: (name) => page.screenshot({ path: path.join(artifactsDir, `${name}.png`) }),
    close: async () => {
      await context.close();
      await proxy?.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
