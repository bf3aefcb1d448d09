// The chat panel in Debian's Chromium against the real coordinator and the fake model server:
//  - time to first token: each streamed piece carries the wall-clock millisecond the fake
//    wrote it at, and the page notes when that text first shows in the answer bubble; the
//    difference is what the coordinator, the browser and the panel add (median and p99 over
//    PANEL_N questions, default 30);
//  - responsiveness: a 5,000-token answer streamed one token per millisecond (faster than
//    any model writes) and in one burst, with the page's long tasks (main thread busy over
//    50 ms) recorded by a PerformanceObserver; prints the longest and how many passed 100 ms.
// Starts its own servers from KW_BUILD_DIR (default build/). Loopback only.
import { launchBrowser } from '../tests/e2e/browser.mjs';
import { startCoordinator, startFake } from '../tests/e2e/support.mjs';

const N = Number(process.env.PANEL_N ?? 30);
const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function withPanel(fakeOptions, fn) {
  const fake = await startFake(fakeOptions);
  const coordinator = await startCoordinator({ fakePort: fake.port });
  const browser = await launchBrowser(coordinator.url);
  try {
    const page = browser.page;
    await page.goto(`${browser.baseURL}/`);
    await page.locator('#chat-input').waitFor();
    return await fn(page);
  } finally {
    await browser.close();
    await coordinator.stop();
    await fake.stop();
  }
}

async function ask(page, text) {
  const before = await page.locator('#chat-messages .chat-bot[data-done="1"]').count();
  await page.locator('#chat-input').fill(text);
  await page.locator('#chat-input').press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('#chat-messages .chat-bot[data-done="1"]').length > n, before, {
    timeout: 60_000,
  });
}

async function firstTokenDelays(page) {
  const delays = [];
  for (let i = 0; i < N; i++) {
    // Armed before the question: the first 13-digit stamp to show in a new answer.
    await page.evaluate(() => {
      window.__kwSeen = null;
      const known = new Set(document.querySelectorAll('#chat-messages .chat-bot'));
      const watch = new MutationObserver(() => {
        for (const bot of document.querySelectorAll('#chat-messages .chat-bot')) {
          if (known.has(bot)) continue;
          const m = /\d{13}/.exec(bot.querySelector('.chat-text')?.textContent ?? '');
          if (m && window.__kwSeen === null) {
            window.__kwSeen = Date.now() - Number(m[0]);
            watch.disconnect();
          }
        }
      });
      watch.observe(document.getElementById('chat-messages'), { childList: true, subtree: true, characterData: true });
    });
    await ask(page, `question ${i}`);
    const seen = await page.evaluate(() => window.__kwSeen);
    if (seen === null) throw new Error('no stamped token was shown');
    delays.push(seen);
  }
  return delays.sort((a, b) => a - b);
}

async function longTasksWhileStreaming(page) {
  await page.evaluate(() => {
    window.__kwLong = [];
    new PerformanceObserver((list) => window.__kwLong.push(...list.getEntries().map((e) => e.duration))).observe({ entryTypes: ['longtask'] });
  });
  const started = Date.now();
  await ask(page, 'tell me everything');
  const long = await page.evaluate(() => window.__kwLong);
  return { ms: Date.now() - started, long };
}

async function main() {
  // Four stamped pieces 20 ms apart per answer: the first one is the one timed.
  const delays = await withPanel({ flags: ['-stream-pieces', '4', '-chunk-delay-ms', '20', '-stamp-wall-ms', '1'] }, firstTokenDelays);
  const words = Array.from({ length: 5000 }, (_, i) => `tok${i}`).join(' ');
  const paced = await withPanel({ response: words, flags: ['-chunk-delay-ms', '1'] }, longTasksWhileStreaming);
  const burst = await withPanel({ response: words }, longTasksWhileStreaming);

  console.log(`Chat panel in Chromium (ms)`);
  console.log(`first token shown after the fake sent it, ${N} answers: median ${rank(delays, 0.5)}, p99 ${rank(delays, 0.99)}`);
  for (const [name, run] of [['paced', paced], ['burst', burst]]) {
    const longest = run.long.length ? Math.max(...run.long).toFixed(0) : 0;
    const over100 = run.long.filter((d) => d > 100).length;
    console.log(`5,000-token answer, ${name}, in ${run.ms} ms: ${run.long.length} long tasks, longest ${longest}, over 100 ms: ${over100}`);
  }
}

main().catch((err) => {
  console.error(`chat_panel: ${err.stack ?? err}`);
  process.exitCode = 1;
});
