// The web client against a coordinator that has a key: the page asks for it once, keeps
// nothing of it, and then saves files, chats and opens terminals on its session cookie
// alone, as a user behind a keyed coordinator works.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startStack } from './support.mjs';

const KEY = 'correct-horse-battery-staple';
const step = { timeout: 30_000 };

describe('web client with a key', () => {
  let stack;
  let browser;
  let page;
  let ws;

  before(async () => {
    ws = await mkdtemp(path.join(os.tmpdir(), 'kw-web-login-'));
    await writeFile(path.join(ws, 'notes.txt'), 'first line\n');
    stack = await startStack({
      fake: { response: 'Hello through the session.' },
      extraConfig: ['auth:', `  api_key: ${KEY}`, 'workspace:', `  root: ${ws}`, `  trusted: [${ws}]`, 'ui:', '  terminal_shell: sh'].join('\n'),
    });
    browser = await launchBrowser(stack.coordinator.url);
    page = browser.page;
    page.setDefaultTimeout(10_000);
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await stack?.stop();
    if (ws) await rm(ws, { recursive: true, force: true });
  }, { timeout: 30_000 });

  test('asks for the key, refuses a wrong one, and keeps none of it', step, async () => {
    await page.goto(`${browser.baseURL}/`);
    const form = page.locator('#login-form');
    await form.waitFor();
    await form.locator('input').fill('not-the-key');
    await form.locator('input').press('Enter');
    await form.locator('.login-problem', { hasText: 'not this coordinator' }).waitFor();
    await form.locator('input').fill(KEY);
    await form.locator('button[type="submit"]').click();
    await form.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.body.dataset.workspaceReady === '1' && document.body.dataset.editorReady === '1', null, { timeout: 20_000 });

    const cookies = await browser.context.cookies();
    const session = cookies.find((c) => c.name === `kilnworth_session_${stack.coordinator.port}`);
    assert.ok(session, JSON.stringify(cookies));
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.notEqual(session.value, KEY);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) + document.cookie);
    assert.ok(!stored.includes(KEY), stored);
  });

  test('saves, chats and opens a terminal on the cookie', step, async () => {
    await page.locator('#explorer-tree .tree-row[data-path="notes.txt"]').click();
    await page.waitForFunction(() => window.monaco?.editor.getEditors()[0].getValue().includes('first line'));
    await page.evaluate(() => window.monaco.editor.getEditors()[0].focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.type('added in the browser\n');
    await page.locator('#tabstrip .tab.active.dirty').waitFor();
    await page.keyboard.press('Control+s');
    await page.locator('#tabstrip .tab.active:not(.dirty)').waitFor();
    assert.match(await readFile(path.join(ws, 'notes.txt'), 'utf8'), /added in the browser/);

    await page.locator('#chat-input').fill('hello?');
    await page.locator('#chat-input').press('Enter');
    await page.locator('#chat-messages .chat-bot[data-done="1"]', { hasText: 'Hello through the session.' }).waitFor({ timeout: 15_000 });

    await page.locator('#activitybar [data-action="toggle-terminal"]').click();
    await page.locator('#terminal-body .term-pane:not([hidden]) .xterm-rows').waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.xterm-rows')].some((r) => r.textContent.trim().length > 0), null, { timeout: 10_000 });
    await page.locator('#terminal-body .xterm-helper-textarea').first().focus();
    await page.keyboard.type('echo lo""gged in\n');
    await page.waitForFunction(() => [...document.querySelectorAll('#terminal-body .xterm-rows > div')].some((row) => row.textContent.trim() === 'logged in'), null, { timeout: 10_000 });

    // Nothing without the cookie: the same API from outside the browser is refused.
    assert.equal((await fetch(`${stack.coordinator.url}/api/workspace/file?path=notes.txt`)).status, 401);
    assert.deepEqual(browser.problems, []);
    assert.deepEqual(browser.foreign, []);
  });
});
