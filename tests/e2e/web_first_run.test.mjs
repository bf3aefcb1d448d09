// The web client as a newcomer meets it in a plain browser (no desktop host), against the
// real coordinator, real git, a real shell and the fake model server: opening a folder
// from the page's picker and getting a first answer, a terminal that knows its size, a
// chat that follows a long answer, literal search, state that follows changes made
// outside the page, the layout at 1280×720 and at 120 % zoom, the editor keys, and a long
// session without a page error.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startCoordinator, startFake, waitUntil } from './support.mjs';

const step = { timeout: 40_000 };
const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8' });

// The agent's plan (write calc.go) on the answer's last line; before it, a long answer.
const PLAN = JSON.stringify({
  thought: 'document Sum',
  done: false,
  tools: [{ name: 'read_file', params: { path: 'calc.go' } }, { name: 'write_file', params: { path: 'calc.go', content: 'package calc\n\n// Sum adds.\nfunc Sum(a, b int) int { return a + b }\n' } }],
});
const LONG = Array.from({ length: 90 }, (_, i) => `Line ${i + 1} of a long answer.`).join('\n\n');
const ANSWER = `${LONG}\n\n\`\`\`python\ndef add(a, b):\n    return a + b\n\`\`\`\n\n${PLAN}`;

describe('a newcomer in a plain browser', () => {
  let fake;
  let coordinator;
  let browser;
  let page;
  let home;
  let ws;

  const url = () => coordinator.url;
  const toast = (text) => page.locator('.toast', { hasText: text });
  const dialog = (title) => page.locator('.dialog', { has: page.locator('h2', { hasText: title }) });
  const getJSON = async (p) => (await fetch(`${url()}${p}`)).json();
  const list = () => page.locator('#chat-messages');
  const atEnd = () => page.evaluate(() => {
    const l = document.getElementById('chat-messages');
    return l.scrollHeight - l.scrollTop - l.clientHeight < 4;
  });

  async function send(text) {
    await page.locator('#chat-input').fill(text);
    await page.locator('#chat-input').press('Enter');
  }
  const answered = () => page.locator('#chat-stop').waitFor({ state: 'hidden', timeout: 20_000 });

  // Every control a user needs, inside the window and wide enough to read.
  async function controlsInView(label) {
    const viewport = page.viewportSize();
    const wanted = [
      ['#chat-provider', 90],
      ['#chat-model', 90],
      ['#apply-mode', 60],
      ['#breadcrumb', 100],
      ['#chat-send', 30],
      ['#chat-input', 150],
      ['#activitybar [data-view="search"]', 20],
      ['#tabstrip', 200],
    ];
    for (const [selector, minWidth] of wanted) {
      const box = await page.locator(selector).first().boundingBox();
      assert.ok(box, `${label}: ${selector} is shown`);
      assert.ok(box.width >= minWidth, `${label}: ${selector} is ${box.width} px wide`);
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width + 1 && box.y + box.height <= viewport.height + 1, `${label}: ${selector} at ${JSON.stringify(box)} is inside ${viewport.width}×${viewport.height}`);
    }
  }

  before(async () => {
    // A home folder of its own, which the folder picker starts from.
    home = await mkdtemp(path.join(os.tmpdir(), 'kw-home-'));
    process.env.HOME = home;
    ws = path.join(home, 'projects', 'calc');
    await mkdir(path.join(ws, 'pkg'), { recursive: true });
    await mkdir(path.join(home, 'projects', 'other'));
    await writeFile(path.join(ws, 'calc.go'), 'package calc\n\nfunc Sum(a, b int) int { return a + b }\n');
    await writeFile(path.join(ws, 'main.go'), 'package calc\n\nvar total = Sum(1, 2)\n\n// a + b is the whole idea\n');
    await writeFile(path.join(ws, 'pkg/notes.txt'), 'notes\n');
    git(ws, 'init', '-q', '-b', 'main');
    git(ws, 'config', 'user.name', 'Browser Suite');
    git(ws, 'config', 'user.email', 'suite@example.invalid');
    git(ws, 'add', '-A');
    git(ws, 'commit', '-q', '-m', 'initial');
    fake = await startFake({ response: ANSWER, flags: ['-chunk-delay-ms', '3'] });
    coordinator = await startCoordinator({
      fakePort: fake.port,
      extraConfig: ['ui:', '  terminal_shell: sh', 'code:', '  agent_safety_max_turns: 1'].join('\n'),
    });
    browser = await launchBrowser(url());
    page = browser.page;
    page.setDefaultTimeout(10_000);
    await page.setViewportSize({ width: 1280, height: 720 });
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await coordinator?.stop();
    await fake?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  }, { timeout: 30_000 });

  test('opens a folder from the page picker and gets a first answer', step, async () => {
    await page.goto(`${browser.baseURL}/`);
    await page.locator('#empty-open').click();
    const picker = page.locator('.dialog.picker');
    const field = picker.locator('.picker-path');
    await field.waitFor();
    // It starts at the home folder; typing filters, Tab steps into the one match.
    await picker.locator('.picker-item', { hasText: 'projects' }).waitFor();
    await field.fill(`${home}/projects/ca`);
    await picker.locator('.picker-item', { hasText: 'calc' }).waitFor();
    assert.equal(await picker.locator('.picker-item', { hasText: 'other' }).count(), 0);
    await field.press('Tab');
    await waitUntil(async () => (await field.inputValue()) === `${ws}/`, 'the path completed');
    // Folders only: the files of calc are never listed.
    await picker.locator('.picker-item', { hasText: 'pkg' }).waitFor();
    assert.equal(await picker.locator('.picker-item', { hasText: 'calc.go' }).count(), 0);
    await picker.getByRole('button', { name: 'Open', exact: true }).click();
    await dialog('Trust this folder?').getByRole('button', { name: 'Trust and Enable the Agent' }).click();
    await page.locator('#explorer-tree .tree-row[data-path="calc.go"]').waitFor();
    assert.equal((await getJSON('/api/workspace/info')).root, ws);

    await send('How do I add two numbers?');
    const answer = page.locator('#chat-messages .chat-bot').last();
    await answer.locator('text=Line 90 of a long answer.').waitFor({ timeout: 20_000 });
    await answered();
    // The code block is coloured by the editor's colouriser; the footer holds no "null".
    await answer.locator('pre code.colorized span[class^="mtk"]').first().waitFor();
    assert.doesNotMatch(await answer.textContent(), /\bnull\b/);
    await browser.screenshot('first-run-01-answer');
  });

  test('the terminal knows its size, and a resize reaches the shell', step, async () => {
    await page.keyboard.press('Control+`');
    await page.locator('#terminal-body .term-pane:not([hidden]) .xterm-rows').waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.xterm-rows')].some((r) => r.textContent.trim().length > 0), null, { timeout: 10_000 });
    const sizes = async () =>
      page.evaluate(() =>
        [...document.querySelectorAll('#terminal-body .xterm-rows > div')].map((r) => r.textContent.trim()).filter((t) => /^\d+ \d+$/.test(t)),
      );
    const askSize = async (seen) => {
      await page.locator('#terminal-body .xterm-helper-textarea').first().focus();
      await page.keyboard.type('stty size\n');
      await waitUntil(async () => (await sizes()).length > seen, 'stty size answered', 10_000);
      const [rows, cols] = (await sizes()).at(-1).split(' ').map(Number);
      return { rows, cols };
    };
    const first = await askSize(0);
    assert.ok(first.rows > 3 && first.cols > 20, JSON.stringify(first));
    // A taller drawer (dragging its edge) and a narrower window: the shell is told both.
    const edge = await page.locator('#terminal-drawer > .splitter').boundingBox();
    await page.mouse.move(edge.x + 50, edge.y + 2);
    await page.mouse.down();
    await page.mouse.move(edge.x + 50, edge.y - 120, { steps: 5 });
    await page.mouse.up();
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.waitForTimeout(300);
    const second = await askSize(1);
    assert.ok(second.rows > first.rows, `rows ${first.rows} -> ${second.rows}`);
    assert.ok(second.cols < first.cols, `cols ${first.cols} -> ${second.cols}`);
    await waitUntil(async () => ((await getJSON('/api/ui/prefs')) ?? {}).terminal_height > 0, 'the drawer height kept');
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.keyboard.press('Control+`');
    await page.locator('#terminal-drawer').waitFor({ state: 'hidden' });
  });

  test('the chat follows a long answer, and a new question stays in view', step, async () => {
    await send('Tell me more');
    await page.locator('#chat-stop').waitFor();
    // While it streams, the list keeps to the end.
    for (let i = 0; i < 4; i++) {
      await page.waitForTimeout(150);
      assert.ok(await atEnd(), 'following the stream');
    }
    // Scrolled up, it stays put and offers the way back.
    await list().evaluate((l) => {
      l.scrollTop = 0;
      l.dispatchEvent(new Event('scroll'));
    });
    await page.locator('#chat-jump').waitFor();
    await page.waitForTimeout(200);
    assert.equal(await list().evaluate((l) => l.scrollTop), 0);
    await page.locator('#chat-jump').click();
    assert.ok(await atEnd());
    await answered();
    assert.ok(await atEnd(), 'at the end when the answer is complete');

    await list().evaluate((l) => {
      l.scrollTop = 0;
      l.dispatchEvent(new Event('scroll'));
    });
    await send('And one more');
    const question = page.locator('#chat-messages .chat-user').last();
    await question.waitFor();
    const [q, l] = await Promise.all([question.boundingBox(), list().boundingBox()]);
    assert.ok(q.y >= l.y && q.y < l.y + l.height, `the question at ${q.y} is inside the list ${l.y}..${l.y + l.height}`);
    await answered();
  });

  test('search is literal by default, marks its matches, and previews replacements line by line', step, async () => {
    await page.keyboard.press('Control+Shift+F');
    const field = page.locator('#search-query');
    await field.fill('Sum(');
    const mark = page.locator('#search-results .result-row mark', { hasText: 'Sum(' });
    await mark.first().waitFor();
    assert.equal(await page.locator('#search-results .error-note').count(), 0);
    assert.equal(await mark.count(), 2);
    await field.fill('a + b');
    await page.locator('#search-results .result-row mark', { hasText: 'a + b' }).first().waitFor();
    assert.equal(await page.locator('#search-results .result-row').count(), 2);
    // The regular-expression toggle makes + a quantifier again.
    await page.locator('#search-regex').click();
    await page.locator('#search-results .empty-note', { hasText: 'No matches' }).waitFor();
    await page.locator('#search-regex').click();

    await field.fill('Sum(');
    await page.locator('#search-replace').fill('Add(');
    await page.locator('#replace-preview').click();
    const line = page.locator('#search-results .replace-line', { hasText: 'var total' });
    await line.waitFor();
    assert.equal(await line.locator('.replace-before').textContent(), 'var total = Sum(1, 2)');
    assert.equal(await line.locator('.replace-after').textContent(), 'var total = Add(1, 2)');
    assert.match(await readFile(path.join(ws, 'main.go'), 'utf8'), /Sum\(1, 2\)/, 'a preview writes nothing');
  });

  test('source control, the explorer and rules follow changes made outside the page', step, async () => {
    await page.keyboard.press('Control+Shift+E');
    const badge = page.locator('#scm-badge');
    assert.equal(await badge.isHidden(), true);
    // The agent, trusted and auto-applying, edits calc.go.
    await page.locator('#apply-mode').selectOption('auto_apply');
    await page.locator('.mode-btn[data-mode="agent"]').click();
    await send('document Sum');
    await page.locator('#chat-messages .card-applied', { hasText: 'Applied: calc.go' }).waitFor({ timeout: 20_000 });
    await page.locator('#scm-badge', { hasText: '1' }).waitFor();
    await page.locator('#explorer-tree .tree-row.git-modified[data-path="calc.go"]').waitFor();
    await answered();
    await page.locator('.mode-btn[data-mode="ask"]').click();

    // A file made in a terminal (here: straight on disk) and a rules file.
    await writeFile(path.join(ws, 'made-outside.txt'), 'hi\n');
    await page.locator('#explorer-tree .tree-row.git-untracked[data-path="made-outside.txt"]').waitFor();
    await page.locator('#scm-badge', { hasText: '2' }).waitFor();
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill('made-outside');
    await page.locator('.palette-item', { hasText: 'made-outside.txt' }).waitFor();
    await page.keyboard.press('Escape');
    await mkdir(path.join(ws, '.kilnworth'), { recursive: true });
    await writeFile(path.join(ws, '.kilnworth/rules.md'), 'Answer briefly.\n');
    await page.locator('#rules-badge:not([hidden])').waitFor();
  });

  test('every control stays in view at 1280×720 and at 120 % zoom; panes resize and fold', step, async () => {
    await page.setViewportSize({ width: 1280, height: 720 });
    await controlsInView('1280×720');
    await browser.screenshot('first-run-02-1280x720');
    // A 120 % browser zoom leaves 1280/1.2 × 720/1.2 CSS pixels to lay out.
    await page.setViewportSize({ width: 1067, height: 600 });
    await controlsInView('120 %');
    await browser.screenshot('first-run-03-zoom-120');
    await page.setViewportSize({ width: 853, height: 480 });
    await controlsInView('150 %');
    await page.setViewportSize({ width: 1280, height: 720 });

    // The side bar's edge drags; the width is kept with the preferences.
    const sidebar = page.locator('#sidebar');
    const before = (await sidebar.boundingBox()).width;
    const edge = await page.locator('.splitter[data-pane="sidebar"]').boundingBox();
    await page.mouse.move(edge.x + 2, edge.y + 200);
    await page.mouse.down();
    await page.mouse.move(edge.x + 82, edge.y + 200, { steps: 5 });
    await page.mouse.up();
    const after = (await sidebar.boundingBox()).width;
    assert.ok(Math.abs(after - before - 80) <= 3, `side bar ${before} -> ${after}`);
    await waitUntil(async () => Math.abs(((await getJSON('/api/ui/prefs')) ?? {}).sidebar_width - after) <= 3, 'the width kept');
    // Ctrl+B folds the side bar; the chat panel folds from its header and comes back.
    await page.keyboard.press('Control+b');
    await sidebar.waitFor({ state: 'hidden' });
    await page.keyboard.press('Control+b');
    await sidebar.waitFor();
    await page.locator('#chat-panel').getByRole('button', { name: 'Hide Chat' }).click();
    await page.locator('#chat-panel').waitFor({ state: 'hidden' });
    await page.locator('#activitybar [data-action="toggle-chat"]').click();
    await page.locator('#chat-panel').waitFor();
    await page.locator('.splitter[data-pane="sidebar"]').dblclick();
    await waitUntil(async () => Math.abs((await sidebar.boundingBox()).width - before) <= 1, 'the default width back');
  });

  test('editor keys: Quick Open to a line, next editor, close editor; the shortcut list shows them', step, async () => {
    const cursorLine = () => page.evaluate(() => window.monaco.editor.getEditors()[0].getPosition().lineNumber);
    const active = () => page.locator('#tabstrip .tab.active .tab-name').textContent();
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill('main.go:3');
    await page.locator('.palette-item.selected', { hasText: 'main.go' }).waitFor();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await active()) === 'main.go' && (await cursorLine()) === 3, 'main.go at line 3');
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill(':5');
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await cursorLine()) === 5, 'line 5');
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill('calc.go');
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await active()) === 'calc.go', 'calc.go active');
    await page.keyboard.press('Control+Tab');
    await waitUntil(async () => (await active()) !== 'calc.go', 'the next editor');
    const tabs = await page.locator('#tabstrip .tab').count();
    await page.keyboard.press('Alt+w');
    await waitUntil(async () => (await page.locator('#tabstrip .tab').count()) === tabs - 1, 'a tab closed');
    // The palette closes editors too.
    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill('View: Close Editor');
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await page.locator('#tabstrip .tab').count()) === tabs - 2, 'another tab closed');

    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill('Help: Keyboard Shortcuts');
    await page.keyboard.press('Enter');
    const table = page.locator('.settings-window, .settings, [role="dialog"]').filter({ hasText: 'Toggle Terminal' }).first();
    await table.waitFor();
    const text = await table.textContent();
    for (const keys of ['Alt+W', 'Ctrl+`', 'Ctrl+Shift+F', 'Ctrl+Tab', 'Ctrl+B', 'file:line']) assert.ok(text.includes(keys), keys);
    await page.keyboard.press('Escape');
  });

  test('a long session (edit, agent diff accepted, typing on) raises no page error', step, async () => {
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill('main.go');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('var total'));
    const typeSome = async (text) => {
      await page.evaluate(() => window.monaco.editor.getEditors()[0].focus());
      await page.keyboard.press('Control+End');
      await page.keyboard.type(text, { delay: 5 });
    };
    await typeSome('\n// typed before the agent ran\n');
    await page.keyboard.press('Control+s');
    await page.locator('#apply-mode').selectOption('propose');
    await page.locator('.mode-btn[data-mode="agent"]').click();
    await send('document Sum again');
    const diff = page.locator('#chat-messages .card-diff', { hasText: 'calc.go' }).last();
    await diff.waitFor({ timeout: 20_000 });
    await diff.getByRole('button', { name: 'View Diff' }).click();
    await page.locator('#diff-view .monaco-diff-editor').waitFor();
    await typeSome('// typed while the diff shows\n');
    await diff.getByRole('button', { name: 'Accept' }).click();
    await page.locator('#chat-messages .card-applied', { hasText: 'Applied: calc.go' }).last().waitFor();
    await answered();
    for (let i = 0; i < 3; i++) {
      await typeSome(`// and typing goes on ${i}\n`);
      await page.keyboard.press('Control+Tab');
      await page.waitForTimeout(200);
    }
    // A side-by-side diff from source control, closed again, and more typing.
    await page.keyboard.press('Control+Shift+G');
    await page.locator('#scm-body .scm-file', { hasText: 'calc.go' }).first().click();
    await page.locator('#diff-view .monaco-diff-editor').waitFor();
    await page.locator('#diff-view').getByRole('button', { name: 'Close' }).click();
    await typeSome('// the end\n');
    await page.waitForTimeout(1500);
    assert.deepEqual(browser.problems, []);
    // No request of the session was answered with an error the user did not cause: the
    // absent .kilnworth/commands.json included.
    assert.doesNotMatch(coordinator.log(), /GET \/api\/workspace\/file 4\d\d/);
  });

  test('the page asked no other host for anything', () => {
    assert.deepEqual(browser.foreign, []);
  });
});
