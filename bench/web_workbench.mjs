// The workbench in Debian's Chromium against the real coordinator:
//  - first load: navigation to an interactive editor with a folder open (the page's
//    kw:interactive mark), once with empty caches and then over RELOADS reloads with warm
//    ones (median and worst);
//  - search results: the time the Search panel takes to draw 1,000 matching lines (its
//    kw:search-render measure), median and worst over SEARCH_N searches.
// Starts its own servers from KW_BUILD_DIR (default build/). Loopback only.
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser } from '../tests/e2e/browser.mjs';
import { startCoordinator, startFake } from '../tests/e2e/support.mjs';

const RELOADS = Number(process.env.RELOADS ?? 10);
const SEARCH_N = Number(process.env.SEARCH_N ?? 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);

const ws = await mkdtemp(path.join(os.tmpdir(), 'kw-bench-web-'));
await writeFile(path.join(ws, 'main.go'), 'package main\n\nfunc main() {}\n');
// 1,000 matching lines over 20 files, each long enough that the match sits past the cut.
for (let f = 0; f < 20; f++) {
  const lines = Array.from({ length: 50 }, (_, i) => `${'x'.repeat(60 + (i % 7))} needle(${f}, ${i}) and the rest of a long line of text`);
  await writeFile(path.join(ws, `file${f}.txt`), `${lines.join('\n')}\n`);
}
const fake = await startFake();
const coordinator = await startCoordinator({ fakePort: fake.port });
const browser = await launchBrowser(coordinator.url);
try {
  const opened = await fetch(`${coordinator.url}/api/workspace/root`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: ws, trust: true }) });
  if (opened.status !== 200) throw new Error(`open folder: ${opened.status} ${await opened.text()}`);
  const page = browser.page;
  const interactive = async (go) => {
    await go();
    await page.waitForFunction(() => performance.getEntriesByName('kw:interactive').length > 0, null, { timeout: 30_000 });
    return page.evaluate(() => performance.getEntriesByName('kw:interactive')[0].startTime);
  };
  const cold = await interactive(() => page.goto(`${browser.baseURL}/`));
  const warm = [];
  for (let i = 0; i < RELOADS; i++) warm.push(await interactive(() => page.reload()));

  await page.keyboard.press('Control+Shift+F');
  const renders = [];
  for (let i = 0; i < SEARCH_N; i++) {
    await page.evaluate(() => performance.clearMeasures('kw:search-render'));
    await page.locator('#search-query').fill(i % 2 ? 'needle(' : 'needle');
    await page.locator('#search-query').press('Enter');
    await page.waitForFunction(() => performance.getEntriesByName('kw:search-render').length > 0, null, { timeout: 30_000 });
    const [rows, ms] = await page.evaluate(() => [document.querySelectorAll('#search-results .result-row').length, performance.getEntriesByName('kw:search-render').at(-1).duration]);
    if (rows !== 1000) throw new Error(`expected 1000 result rows, saw ${rows}`);
    renders.push(ms);
  }
  const f = (x) => `${x.toFixed(0)} ms`;
  console.log('web workbench (headless Chromium):');
  console.log(`  first load, cold caches: ${f(cold)}`);
  console.log(`  reload with warm caches: median ${f(median(warm))}, worst ${f(worst(warm))} (${RELOADS} reloads)`);
  console.log(`  1,000 search results drawn: median ${median(renders).toFixed(1)} ms, worst ${worst(renders).toFixed(1)} ms (${SEARCH_N} searches)`);
  if (browser.problems.length) console.log(`  page problems: ${browser.problems.join('; ')}`);
} finally {
  await browser.close();
  await coordinator.stop();
  await fake.stop();
  await rm(ws, { recursive: true, force: true });
}
