// The chat and agent panel in a real browser against the real coordinator and the fake
// model server: streamed answers rendered safely, Stop, an agent edit reviewed and
// written, saved and searchable sessions, slash commands, mentions and inline completion.
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startCoordinator, startFake, waitUntil } from './support.mjs';

const step = { timeout: 30_000 };

// One scripted answer serves both modes: Markdown with hostile HTML for Ask, and on its
// last line the agent's plan (read notes.txt, then write it).
const PLAN = JSON.stringify({
  thought: 'rewrite the notes',
  done: false,
  tools: [
    { name: 'read_file', params: { path: 'notes.txt' } },
    { name: 'write_file', params: { path: 'notes.txt', content: 'notes rewritten by the agent\n' } },
  ],
});
const ANSWER = ['# Plan ready', '', 'Some **bold** words.', '', '<script>window.__kwChat=1</script>', '', '<img src=x onerror="window.__kwChat=2">', '', PLAN].join('\n');

describe('chat and agent panel in a browser', () => {
  let fake;
  let slow;
  let coordinator;
  let browser;
  let page;
  let ws;

  const url = () => coordinator.url;
  const getJSON = async (p) => (await fetch(`${url()}${p}`)).json();
  const lastBot = () => page.locator('#chat-messages .chat-bot').last();
  const toast = (text) => page.locator('.toast', { hasText: text });

  async function send(text) {
    await page.locator('#chat-input').fill(text);
    await page.locator('#chat-input').press('Enter');
  }

  async function palette(text) {
    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill(text);
    await page.keyboard.press('Enter');
  }

  before(async () => {
    ws = await mkdtemp(path.join(os.tmpdir(), 'kw-chat-ws-'));
    await mkdir(path.join(ws, 'src'));
    await writeFile(path.join(ws, 'notes.txt'), 'the original notes\n');
    await writeFile(path.join(ws, 'src/app.js'), 'export const greeting = "hello";\n');
    await mkdir(path.join(ws, '.kilnworth'));
    await writeFile(
      path.join(ws, '.kilnworth/commands.json'),
      JSON.stringify([{ id: 'review', label: 'Review File', template: 'Review {{file}} for bugs' }, { id: 'broken', label: 'No template' }]),
    );
    fake = await startFake({ response: ANSWER });
    // A second model server that takes long to answer, reached as a remote provider.
    slow = await startFake({ delayMs: 8000 });
    coordinator = await startCoordinator({
      fakePort: fake.port,
      extraConfig: [
        '  remotes:',
        '    - name: slow',
        `      base_url: http://127.0.0.1:${slow.port}/v1`,
        '      api_key: test-key-not-secret',
        '      model: llama3:8b',
        'code:',
        '  agent_safety_max_turns: 1',
        // A small budget, so a few messages of this suite are enough to compress.
        'compaction:',
        '  context_tokens: 600',
        '  reserve_tokens: 100',
        '  recent_turns: 2',
      ].join('\n'),
    });
    const opened = await fetch(`${url()}/api/workspace/root`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: ws, trust: true }) });
    assert.equal(opened.status, 200, await opened.text());
    browser = await launchBrowser(url());
    page = browser.page;
    page.setDefaultTimeout(10_000);
    await page.goto(`${browser.baseURL}/`);
    await page.waitForFunction(() => document.body.dataset.workspaceReady === '1' && document.body.dataset.editorReady === '1', null, { timeout: 20_000 });
    await page.locator('#chat-tabs .chat-tab.active').waitFor();
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await coordinator?.stop();
    await slow?.stop();
    await fake?.stop();
    if (ws) await rm(ws, { recursive: true, force: true });
  }, { timeout: 30_000 });

  test('a streamed answer renders Markdown and runs nothing it holds', step, async () => {
    const headers = [];
    page.on('request', (req) => req.url().endsWith('/v1/chat/completions') && headers.push(req.headers()));
    await send('what is in zebrafish notes?');
    await page.locator('#chat-messages .chat-user', { hasText: 'zebrafish' }).waitFor();
    const answer = lastBot();
    await page.locator('#chat-messages .chat-bot[data-done="1"] h1', { hasText: 'Plan ready' }).waitFor();
    assert.equal(await answer.locator('strong').textContent(), 'bold');
    assert.equal(await answer.locator('script, img, [onerror]').count(), 0);
    assert.match(await answer.textContent(), /<script>window.__kwChat=1<\/script>/);
    assert.match(await answer.locator('.chat-footer').textContent(), /local/);
    assert.equal(await page.evaluate(() => window.__kwChat), undefined);
    assert.equal(headers.at(-1)['x-kilnworth-stream-events'], 'status');
    await browser.screenshot('chat-01-answer');
  });

  test('Stop ends a slow answer and the chat goes on', step, async () => {
    await page.locator('#chat-provider').selectOption('slow');
    const failed = [];
    page.on('requestfailed', (req) => req.url().endsWith('/v1/chat/completions') && failed.push(req.failure()?.errorText));
    await send('take your time');
    await page.locator('#chat-stop').waitFor({ state: 'visible' });
    await lastBot().locator('.typing').waitFor();
    // The coordinator's progress arrives as status events while the model is slow.
    await lastBot().locator('.chat-status-line', { hasText: 'Generating answer' }).waitFor();
    await page.locator('#chat-stop').click();
    await lastBot().locator('.chat-stopped', { hasText: 'Stopped.' }).waitFor({ timeout: 3000 });
    await page.locator('#chat-stop').waitFor({ state: 'hidden' });
    await waitUntil(async () => failed.length === 1, 'the aborted request');
    await page.locator('#chat-provider').selectOption('');
    await send('/help');
    await page.locator('#chat-messages .card-note', { hasText: '/compress' }).waitFor();
    await send('/nonsense');
    await page.locator('#chat-messages .card-note', { hasText: 'Unknown command /nonsense — try /help.' }).waitFor();
  });

  test('a stream that breaks keeps what arrived and shows the error; /undo removes both', step, async () => {
    const body = [
      'data: {"choices":[{"index":0,"delta":{"content":"Partial **answer**"},"finish_reason":null}]}',
      'event: error\ndata: ollama stream read: connection reset by peer',
      'data: [DONE]',
    ].join('\n\n');
    await page.route('**/v1/chat/completions', (route) => route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: `${body}\n\n` }));
    try {
      await send('break the stream');
      await lastBot().locator('.chat-error-line', { hasText: 'connection reset by peer' }).waitFor();
      assert.equal(await lastBot().locator('.chat-text strong').textContent(), 'answer');
    } finally {
      await page.unroute('**/v1/chat/completions');
    }
    const count = await page.locator('#chat-messages .chat-msg').count();
    await send('/undo');
    await waitUntil(async () => (await page.locator('#chat-messages .chat-msg').count()) === count - 2, '/undo');
    assert.equal(await page.locator('#chat-messages .chat-user', { hasText: 'break the stream' }).count(), 0);
  });

  test('a message typed while an answer runs is sent after it, without the earlier turns', step, async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const bodies = [];
    await page.route('**/v1/chat/completions', async (route) => {
      bodies.push(route.request().postDataJSON());
      const n = bodies.length;
      if (n === 1) await gate;
      await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: `data: {"choices":[{"index":0,"delta":{"content":"answer number ${n}"}}]}\n\ndata: [DONE]\n\n` });
    });
    try {
      await send('first queued question');
      await send('second queued question');
      await waitUntil(async () => bodies.length === 1, 'the first request');
      assert.equal(await page.locator('#chat-messages .chat-user', { hasText: 'second queued question' }).count(), 0);
      release();
      await page.locator('#chat-messages .chat-bot', { hasText: 'answer number 2' }).waitFor();
      assert.equal(bodies.length, 2);
      assert.deepEqual(bodies[1].messages.map((m) => m.content), ['second queued question']);
      assert.equal(bodies[1].stream, true);
    } finally {
      await page.unroute('**/v1/chat/completions');
    }
  });

  test('an agent edit is proposed, reviewed and written on Accept', step, async () => {
    await page.locator('#apply-mode').selectOption('propose');
    await page.locator('.mode-btn[data-mode="agent"]').click();
    await send('rewrite the notes');
    const diff = page.locator('#chat-messages .card-diff', { hasText: 'notes.txt' });
    await diff.waitFor();
    assert.match(await diff.locator('.diff-after').textContent(), /notes rewritten by the agent/);
    await page.locator('#chat-pending .pending-count', { hasText: '1 edit pending' }).waitFor();
    await page.locator('#chat-messages .card-done', { hasText: '⏸ Paused — turn limit reached' }).waitFor();
    assert.equal(await readFile(path.join(ws, 'notes.txt'), 'utf8'), 'the original notes\n', 'nothing is written before Accept');
    assert.equal(await page.locator('#chat-messages li.step-done', { hasText: 'read_file' }).count(), 1);

    await diff.getByRole('button', { name: 'View Diff' }).click();
    await page.locator('#diff-view .monaco-diff-editor').waitFor();
    await browser.screenshot('chat-02-agent-diff');
    await page.locator('#diff-view').getByRole('button', { name: 'Close' }).click();

    await diff.getByRole('button', { name: 'Accept' }).click();
    await page.locator('#chat-messages .card-applied', { hasText: 'Applied: notes.txt' }).waitFor();
    assert.equal(await readFile(path.join(ws, 'notes.txt'), 'utf8'), 'notes rewritten by the agent\n');
    await page.locator('#chat-pending').waitFor({ state: 'hidden' });
    // Accepting again is refused: the edit was decided.
    assert.equal(await diff.getByRole('button', { name: 'Accept' }).isDisabled(), true);
    assert.equal(await page.evaluate(() => window.__kwChat), undefined);

    // The finished run can be kept as a skill, which the palette then offers.
    await page.locator('#chat-messages [data-action="save-skill"]').first().click();
    await page.locator('.dialog input').fill('Notes Rewriter');
    await page.keyboard.press('Enter');
    await page.locator('.dialog input').fill('rewrites the notes');
    await page.keyboard.press('Enter');
    await toast('Saved skill to').waitFor();
    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill('Skill: Notes Rewriter');
    await page.locator('.palette-item.selected', { hasText: 'Skill: Notes Rewriter' }).waitFor();
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await page.locator('#chat-input').inputValue()).length > 0, 'the skill in the chat input');
    await page.locator('#chat-input').fill('');

    // Continue re-sends the task with the run's own summary.
    const tasks = [];
    page.on('request', (req) => req.url().endsWith('/v1/agent/run') && tasks.push(req.postDataJSON().task));
    await page.locator('#chat-messages .card-done').getByRole('button', { name: 'Continue' }).click();
    await page.locator('#chat-pending .pending-count', { hasText: '1 edit pending' }).waitFor();
    assert.match(tasks[0], /^rewrite the notes\n\n\[Continuing a previous run that stopped at the turn limit\./);
    await page.locator('#chat-pending').getByRole('button', { name: 'Reject All' }).click();
    await page.locator('#chat-pending').waitFor({ state: 'hidden' });
    assert.equal(await readFile(path.join(ws, 'notes.txt'), 'utf8'), 'notes rewritten by the agent\n');
  });

  test('the chat is saved, found by search across sessions and restored safely', step, async () => {
    const sessionsOf = async () => getJSON(`/api/sessions?workspace=${encodeURIComponent(ws)}`);
    const [first] = await sessionsOf();
    await waitUntil(async () => {
      const res = await getJSON(`/api/sessions/${first.id}`);
      return res.session.mode === 'agent' && res.messages.some((m) => m.html.includes('Applied') === false && m.html.includes('rewrite the notes'));
    }, 'the session saved with its messages');

    await page.locator('#chat-tabs .chat-new').click();
    await waitUntil(async () => (await sessionsOf()).length === 2, 'a second session');
    await page.locator('#chat-messages .chat-empty').waitFor();

    await palette('Chat: Search History Across Sessions');
    await page.locator('.palette input').fill('zebrafish');
    await page.locator('.palette-item', { has: page.locator('mark', { hasText: 'zebrafish' }) }).first().waitFor();
    await page.keyboard.press('Enter');
    await page.locator('#chat-messages .chat-user', { hasText: 'zebrafish' }).waitFor();
    await page.locator('.mode-btn.active[data-mode="agent"]').waitFor();
    await waitUntil(async () => (await sessionsOf())[0].id === first.id, 'the chat switched to listed first again');
    await page.locator('#chat-tabs .chat-tab:not(.active) .chat-tab-close').click();
    await page.locator('.dialog', { hasText: 'Delete this chat? This cannot be undone.' }).getByRole('button', { name: 'Delete' }).click();
    await waitUntil(async () => (await sessionsOf()).length === 1, 'the other chat deleted');
    await waitUntil(async () => (await page.locator('#chat-tabs .chat-tab').count()) === 1, 'one chat tab left');

    // After a reload the stored HTML comes back without anything able to run.
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.workspaceReady === '1');
    await page.locator('#chat-messages .chat-user', { hasText: 'zebrafish' }).waitFor();
    await page.locator('#chat-messages .card-diff', { hasText: 'notes.txt' }).first().getByRole('button', { name: 'View Diff' }).click();
    await toast('no longer pending').waitFor();
    await page.locator('#chat-messages .card-done').first().getByRole('button', { name: 'Continue' }).click();
    await toast('can no longer be continued').waitFor();
    assert.equal(await page.locator('#chat-messages script, #chat-messages img, #chat-messages [onerror]').count(), 0);
    assert.equal(await page.evaluate(() => window.__kwChat), undefined);

    await send('/usage');
    await page.locator('#chat-messages .card-note', { hasText: /\d+ messages, about \d+ tokens/ }).waitFor();

    // A new run numbers its edits from the start again; the stored card must not reach them.
    await send('rewrite the notes once more');
    await page.locator('#chat-pending .pending-count', { hasText: '1 edit pending' }).waitFor();
    await page.locator('#chat-messages .card-diff').first().getByRole('button', { name: 'View Diff' }).click();
    await toast('no longer pending').nth(1).waitFor();
    assert.equal(await page.locator('#diff-view').isHidden(), true);
    const rejected = await page.locator('#chat-messages .card-rejected').count();
    await page.locator('#chat-pending').getByRole('button', { name: 'Reject All' }).click();
    await page.locator('#chat-messages .card-rejected').nth(rejected).waitFor();
    await page.locator('#chat-pending').waitFor({ state: 'hidden' });
  });

  test('mentions offer codebase and files; /export writes the transcript', step, async () => {
    // A fresh page: nothing the earlier tests left running can take the focus mid-typing.
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.workspaceReady === '1' && document.body.dataset.editorReady === '1', null, { timeout: 20_000 });
    await page.locator('#chat-messages .chat-user', { hasText: 'zebrafish' }).waitFor();
    const input = page.locator('#chat-input');
    await input.fill('');
    await input.pressSequentially('look at @co');
    await page.locator('.mention-picker .mention-item').first().waitFor();
    assert.equal(await page.locator('.mention-picker .mention-item').first().textContent(), 'codebase');
    await input.press('Backspace');
    await input.press('Backspace');
    await input.pressSequentially('src/a');
    await page.locator('.mention-picker .mention-item.selected', { hasText: 'src/app.js' }).waitFor();
    await input.press('Tab');
    assert.equal(await input.inputValue(), 'look at @src/app.js ');
    await input.fill('');

    // Workspace commands fill the input, placeholders filled in; incomplete entries are skipped.
    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill('Custom:');
    assert.deepEqual(await page.locator('.palette-item .label').allTextContents(), ['Custom: Review File']);
    await page.keyboard.press('Enter');
    assert.equal(await input.inputValue(), 'Review  for bugs');
    await input.fill('');

    await send('/export');
    const dialogInput = page.locator('.dialog input');
    await dialogInput.fill('exports/chat.md');
    await dialogInput.press('Enter');
    await toast('Exported the chat to exports/chat.md').waitFor();
    const md = await readFile(path.join(ws, 'exports/chat.md'), 'utf8');
    assert.match(md, /^# Chat transcript — \d{4}-\d{2}-\d{2}\n\n## You\n\nwhat is in zebrafish notes\?\n/);
    assert.match(md, /## Assistant\n\n/);

    // /compress puts one summary card in place of all but the most recent messages.
    const [session] = await getJSON(`/api/sessions?workspace=${encodeURIComponent(ws)}`);
    const stored = async () => (await getJSON(`/api/sessions/${session.id}`)).messages;
    assert.ok((await stored()).length > 3);
    const compacted = page.waitForResponse((res) => res.url().endsWith(`/api/sessions/${session.id}/compact`));
    await send('/compress');
    const report = await (await compacted).json();
    assert.equal(report.strategy, 'hybrid');
    await page.locator('#chat-messages .chat-msg').first().locator('.card-title', { hasText: /Summary of \d+ earlier messages/ }).waitFor();
    // The summary and the most recent messages are what remains.
    await waitUntil(async () => (await stored()).length === report.recent_kept + 1, `the compressed chat saved (${report.recent_kept} kept)`);
    assert.match((await stored())[0].html, /card-summary/);
  });

  test('inline completion shows ghost text that Tab accepts', step, async () => {
    await page.locator('#explorer-tree .tree-row[data-path="src"]').click();
    await page.locator('#explorer-tree .tree-row[data-path="src/app.js"]').click();
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('greeting'));
    await page.evaluate(() => window.monaco.editor.getEditors()[0].focus());
    await page.keyboard.press('Control+End');
    await page.keyboard.type('const x = ');
    await page.locator('#editor .ghost-text-decoration, #editor .ghost-text').first().waitFor();
    await page.locator('#completion-status', { hasText: /^completion: / }).waitFor();
    await page.keyboard.press('Tab');
    // The fake answers every prompt with the same text, so that text is the completion.
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('const x = # Plan ready'));
  });

  test('inside the desktop host, answers and agent runs come whole and render the same', step, async () => {
    const bodies = [];
    const onRequest = (req) => /\/v1\/(chat\/completions|agent\/run)$/.test(req.url()) && bodies.push(req.postDataJSON());
    page.on('request', onRequest);
    await page.evaluate(() => {
      window.go = { main: { App: {} } };
    });
    try {
      await page.locator('.mode-btn[data-mode="ask"]').click();
      await send('whole answer please');
      await page.locator('#chat-messages .chat-bot[data-done="1"] h1', { hasText: 'Plan ready' }).last().waitFor();
      await page.locator('.mode-btn[data-mode="plan"]').click();
      const diffs = await page.locator('#chat-messages .card-diff').count();
      await send('plan the notes');
      await page.locator('#chat-pending .pending-count', { hasText: '1 edit pending' }).waitFor();
      assert.equal(await page.locator('#chat-messages .card-diff').count(), diffs + 1);
      await page.locator('#chat-pending').getByRole('button', { name: 'Reject All' }).click();
    } finally {
      await page.evaluate(() => delete window.go);
      page.off('request', onRequest);
    }
    assert.deepEqual(bodies.map((b) => [b.stream, b.mode ?? 'ask']), [[false, 'ask'], [false, 'plan']]);
  });

  test('draft mode shows a local draft until the chosen provider answers', step, async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    await page.route('**/v1/chat/completions', async (route) => {
      const body = route.request().postDataJSON();
      if (body.provider !== 'local') await gate;
      const content = body.provider === 'local' ? 'quick local draft' : 'the upgraded answer';
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content } }] }) });
    });
    // The page's own prefs module (under its content-tagged folder), not a second copy.
    const setDraftMode = (on) =>
      page.evaluate(async (value) => (await import(new URL('js/prefs.js', document.querySelector('script[type="module"]').src).href)).setPref('draft_mode', value), on);
    await setDraftMode(true);
    try {
      await page.locator('.mode-btn[data-mode="ask"]').click();
      await page.locator('#chat-provider').selectOption('slow');
      await send('why does the loop step by step never end');
      await lastBot().locator('.draft-badge', { hasText: 'draft — local' }).waitFor();
      assert.match(await lastBot().textContent(), /quick local draft/);
      release();
      await lastBot().locator('.chat-footer', { hasText: 'remote · upgraded' }).waitFor();
      assert.match(await lastBot().textContent(), /the upgraded answer/);
      assert.doesNotMatch(await lastBot().textContent(), /quick local draft/);
    } finally {
      await page.unroute('**/v1/chat/completions');
      await setDraftMode(false);
      await page.locator('#chat-provider').selectOption('');
    }
  });

  test('leaving the chat ends the answer it was waiting for', step, async () => {
    await page.locator('.mode-btn[data-mode="ask"]').click();
    await page.locator('#chat-provider').selectOption('slow');
    const failed = [];
    page.on('requestfailed', (req) => req.url().endsWith('/v1/chat/completions') && failed.push(req.url()));
    await send('a question left behind');
    await lastBot().locator('.typing').waitFor();
    await page.locator('#chat-tabs .chat-new').click();
    await page.locator('#chat-messages .chat-empty').waitFor();
    await waitUntil(async () => failed.length === 1, 'the abandoned request to end');
    await page.locator('#chat-stop').waitFor({ state: 'hidden' });
  });

  test('the page asked no other host for anything', () => {
    assert.deepEqual(browser.foreign, []);
    assert.deepEqual(browser.problems, []);
  });
});
