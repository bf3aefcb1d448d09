// The web client in a real browser (Debian's Chromium through playwright-core) against the
// real coordinator, a temporary workspace, real git and a real shell: the flows a user
// goes through, checked on screen and on disk. Screenshots of the main views land in
// tests/e2e/artifacts/. The suite prints two figures: time to an interactive editor with a
// folder open, and time to show a 5 MB file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startStack, waitUntil } from './support.mjs';

const step = { timeout: 30_000 };
const BIG_BYTES = 5 * 1024 * 1024;
const figures = {};

const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8' });

// A small Go module under git, a hostile file name and content, and a 5 MB text file.
async function makeWorkspace() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'kw-web-ws-'));
  const files = {
    'go.mod': 'module example.com/kw\n\ngo 1.19\n',
    'main.go': 'package main\n\nfunc main() {\n\tvar count int = "three"\n\t_ = count\n\tgreet()\n}\n',
    'util.go': 'package main\n\nimport "fmt"\n\nfunc greet() {\n\tfmt.Println("hello")\n}\n',
    'notes.txt': 'hello from the notes\nsecond line\n',
    'src/app.js': 'export const greeting = "hello";\n',
    'src/lib/helper.js': 'export function help() { return "hello"; }\n',
    'README.md': '# Sample\n\nA folder for the browser suite.\n',
    'drafts/draft.txt': 'first draft\n',
    'drafts/plan.txt': 'the plan\n',
    '<img src=x onerror=window.__kwInjected=1>.txt': '<script>window.__kwInjected=2</script><img src=x onerror="window.__kwInjected=3">\n',
  };
  for (const [rel, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(root, rel)), { recursive: true });
    await writeFile(path.join(root, rel), text);
  }
  const line = 'the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\n';
  await writeFile(path.join(root, 'big.txt'), line.repeat(Math.ceil(BIG_BYTES / line.length)).slice(0, BIG_BYTES));
  git(root, 'init', '-q', '-b', 'main');
  git(root, 'config', 'user.name', 'Browser Suite');
  git(root, 'config', 'user.email', 'suite@example.invalid');
  git(root, 'add', '-A');
  git(root, 'commit', '-q', '-m', 'initial');
  return root;
}

describe('web client in a browser', () => {
  let stack;
  let browser;
  let page;
  let ws;
  let sessionsServed = false;
  let lspServed = false;

  const url = () => stack.coordinator.url;
  const editorValue = () => page.evaluate(() => window.monaco.editor.getEditors()[0].getValue());
  const activeTab = () => page.locator('#tabstrip .tab.active .tab-name').textContent();
  const dialog = (title) => page.locator('.dialog', { has: page.locator('h2', { hasText: title }) });
  const toast = (text) => page.locator('.toast', { hasText: text });
  const treeRow = (p) => page.locator(`#explorer-tree .tree-row[data-path="${p}"]`);
  const fileText = (rel) => readFile(path.join(ws, rel), 'utf8');
  const getJSON = async (p) => (await fetch(`${url()}${p}`)).json();

  async function palette(text) {
    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill(text);
    await page.keyboard.press('Enter');
  }

  const focusEditor = () => page.evaluate(() => window.monaco.editor.getEditors()[0].focus());

  async function typeInEditor(text) {
    await focusEditor();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(text);
  }

  async function waitInteractive() {
    await page.waitForFunction(() => performance.getEntriesByName('kw:interactive').length > 0, null, { timeout: 20_000 });
    return page.evaluate(() => performance.getEntriesByName('kw:interactive')[0].startTime);
  }

  before(async () => {
    ws = await makeWorkspace();
    stack = await startStack({
      extraConfig: ['workspace:', '  max_file_bytes: 8000000', 'ui:', '  terminal_shell: sh'].join('\n'),
    });
    sessionsServed = (await fetch(`${url()}/api/sessions`)).status === 200;
    lspServed = (await fetch(`${url()}/api/lsp/status`)).status === 200;
    browser = await launchBrowser(url());
    page = browser.page;
    // Fail on the waiting step itself, well before the test's own time-out.
    page.setDefaultTimeout(10_000);
    // Stand in for the desktop host's native folder picker: it answers with the workspace.
    await page.addInitScript((root) => {
      window.go = { main: { App: { PickFolder: async () => root } } };
    }, ws);
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await stack?.stop();
    await rm(ws, { recursive: true, force: true });
    const lines = Object.entries(figures).map(([k, v]) => `  ${k}: ${v}`);
    if (lines.length) console.log(`\nweb client figures (headless Chromium):\n${lines.join('\n')}\n`);
  }, { timeout: 30_000 });

  test('opens a folder through the host picker and trusts it', step, async () => {
    await page.goto(`${browser.baseURL}/`);
    await page.locator('#empty-title', { hasText: 'Open a folder to start' }).waitFor();
    await browser.screenshot('01-no-folder');

    // Without the desktop host the page's own folder picker opens.
    await page.evaluate(() => delete window.go);
    await palette('File: Open Folder');
    await page.locator('.dialog.picker .picker-path').waitFor();
    await page.locator('.dialog.picker').getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.dialog.picker').waitFor({ state: 'detached' });
    await page.evaluate((root) => {
      window.go = { main: { App: { PickFolder: async () => root } } };
    }, ws);

    await palette('File: Open Folder');
    await dialog('Trust this folder?').waitFor();
    await page.getByRole('button', { name: 'Trust and Enable the Agent' }).click();
    await treeRow('src').waitFor();
    assert.equal(await page.locator('#trust-badge').textContent(), 'trusted');
    assert.equal(await page.locator('#folder-name').textContent(), path.basename(ws));
    const info = await (await fetch(`${url()}/api/workspace/info`)).json();
    assert.equal(info.root, ws);
    assert.equal(info.trusted, true);
  });

  test('file names and contents are shown as text, never run as markup', step, async () => {
    const name = '<img src=x onerror=window.__kwInjected=1>.txt';
    const row = page.locator('#explorer-tree .tree-row', { hasText: name });
    await row.click();
    await page.waitForFunction(() => window.monaco?.editor.getEditors()[0].getValue().includes('<script>'));
    assert.equal(await activeTab(), name);
    const rendered = await page.evaluate(async () => {
      const { renderMarkdown } = await import('/assets/js/markdown.js');
      const box = document.createElement('div');
      box.innerHTML = renderMarkdown('# t\n\n<img src=x onerror="window.__kwInjected=4">\n\n<script>window.__kwInjected=5</script>\n\n[x](javascript:alert(1)) and <b onclick="x()">b</b>');
      return { elements: box.querySelectorAll('img, script, b, [onclick], [onerror]').length, href: box.querySelector('a')?.getAttribute('href'), text: box.textContent };
    });
    assert.deepEqual([rendered.elements, rendered.href], [0, '#']);
    assert.match(rendered.text, /<img src=x onerror=/);

    // An image somewhere else would be fetched the moment the answer shows, telling that
    // host whatever its address carries: it becomes a link. The page's own images are shown.
    const images = await page.evaluate(async () => {
      const { renderMarkdown } = await import('/assets/js/markdown.js');
      const box = document.createElement('div');
      box.innerHTML = renderMarkdown('![x](http://127.0.0.2:9/leak?d=SECRET) ![](//elsewhere.example/a.png) ![dot](data:image/png;base64,AAAA) ![own](/assets/app.css)');
      return {
        imgs: [...box.querySelectorAll('img')].map((i) => i.getAttribute('src')),
        links: [...box.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.textContent]),
      };
    });
    assert.deepEqual(images.imgs, ['/assets/app.css']);
    assert.deepEqual(images.links, [
      ['http://127.0.0.2:9/leak?d=SECRET', '🖼 x'],
      ['//elsewhere.example/a.png', '🖼 //elsewhere.example/a.png'],
      ['#', '🖼 dot'],
    ]);
    assert.equal(await page.evaluate(() => window.__kwInjected), undefined);
    assert.equal(await page.locator('#explorer-tree img, #tabstrip img').count(), 0);
  });

  test('edits a file in a tab, marks it dirty and saves it to disk', step, async () => {
    await treeRow('src').click();
    await treeRow('src/app.js').click();
    await page.waitForFunction(() => window.monaco?.editor.getEditors()[0].getValue().includes('greeting'));
    await treeRow('notes.txt').click();
    await page.waitForFunction(() => window.monaco?.editor.getEditors()[0].getValue().includes('notes'));
    assert.equal(await page.locator('#tabstrip .tab').count(), 3);

    await typeInEditor('third line typed in the browser\n');
    await page.locator('#tabstrip .tab.active.dirty').waitFor();
    await browser.screenshot('02-editor-dirty');
    await page.keyboard.press('Control+s');
    await page.locator('#tabstrip .tab.active:not(.dirty)').waitFor();
    assert.match(await fileText('notes.txt'), /second line\nthird line typed in the browser\n/);

    // Switching tabs keeps each buffer's model (and its undo history).
    await page.locator('#tabstrip .tab', { hasText: 'app.js' }).click();
    await page.locator('#tabstrip .tab', { hasText: 'notes.txt' }).click();
    await focusEditor();
    await page.keyboard.press('Control+z');
    await page.locator('#tabstrip .tab.active.dirty').waitFor();
    await page.keyboard.press('Control+Shift+z');
    await page.locator('#tabstrip .tab.active:not(.dirty)').waitFor();
  });

  test('closing a dirty tab asks first and keeps the text on cancel', step, async () => {
    await page.locator('#tabstrip .tab', { hasText: 'app.js' }).click();
    await typeInEditor('// unsaved\n');
    await page.locator('#tabstrip .tab.active.dirty .tab-close').click();
    await dialog('Save changes?').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await activeTab(), 'app.js');
    assert.match(await editorValue(), /\/\/ unsaved/);
    // Revert brings back what is on disk.
    await palette('File: Revert File');
    await page.getByRole('button', { name: 'Revert' }).click();
    await page.locator('#tabstrip .tab.active:not(.dirty)').waitFor();
    assert.doesNotMatch(await editorValue(), /unsaved/);
  });

  test('a failed save keeps the text and the dirty mark', step, async () => {
    await treeRow('drafts').click();
    await treeRow('drafts/draft.txt').click();
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('first draft'));
    await typeInEditor('words worth keeping\n');
    // The folder turns into a file, so the write cannot succeed.
    await rm(path.join(ws, 'drafts'), { recursive: true });
    await writeFile(path.join(ws, 'drafts'), 'not a folder\n');
    await page.keyboard.press('Control+s');
    await page.locator('.toast.error', { hasText: 'Could not save drafts/draft.txt' }).waitFor();
    await page.locator('#tabstrip .tab.active.dirty').waitFor();
    assert.match(await editorValue(), /first draft\nwords worth keeping/);
    // Save As to a good place keeps the buffer and moves the tab there.
    await palette('File: Save As');
    await page.locator('.dialog input').fill('kept/draft.txt');
    await page.keyboard.press('Enter');
    await page.locator('#tabstrip .tab.active:not(.dirty)', { hasText: 'draft.txt' }).waitFor();
    assert.match(await fileText('kept/draft.txt'), /words worth keeping/);
  });

  test('renaming an open file keeps its tab, buffer and undo history', step, async () => {
    await treeRow('kept').click();
    await treeRow('kept/draft.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename…' }).click();
    await page.locator('.dialog input').fill('final.txt');
    await page.keyboard.press('Enter');
    await treeRow('kept/final.txt').waitFor();
    assert.equal(await activeTab(), 'final.txt');
    assert.equal(await page.locator('#tabstrip .tab', { hasText: 'draft.txt' }).count(), 0);
    const saved = await editorValue();
    await focusEditor();
    await page.keyboard.press('Control+z');
    await page.locator('#tabstrip .tab.active.dirty').waitFor();
    assert.notEqual(await editorValue(), saved, 'the typing before the rename can be undone');
    await page.keyboard.press('Control+Shift+z');
    await page.locator('#tabstrip .tab.active:not(.dirty)').waitFor();
    assert.equal(await editorValue(), saved);
  });

  test('a save over a file changed on disk asks before overwriting', step, async () => {
    await page.locator('#tabstrip .tab', { hasText: 'notes.txt' }).click();
    await typeInEditor('mine\n');
    // Leave notes.txt in the background, so only the save's own check can notice.
    await page.locator('#tabstrip .tab', { hasText: 'app.js' }).click();
    await writeFile(path.join(ws, 'notes.txt'), 'theirs\n');
    const later = new Date(Date.now() + 5000);
    await utimes(path.join(ws, 'notes.txt'), later, later);

    await palette('File: Save All');
    await dialog('File changed on disk').waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await fileText('notes.txt'), 'theirs\n');
    await page.locator('#tabstrip .tab.dirty', { hasText: 'notes.txt' }).waitFor();

    await palette('File: Save All');
    await page.getByRole('button', { name: 'Overwrite' }).click();
    await page.locator('#tabstrip .tab:not(.dirty)', { hasText: 'notes.txt' }).waitFor();
    assert.match(await fileText('notes.txt'), /mine\n$/);
  });

  test('a clean open file changed on disk reloads with a notice', step, async () => {
    await page.locator('#tabstrip .tab', { hasText: 'app.js' }).click();
    await writeFile(path.join(ws, 'src/app.js'), 'export const greeting = "changed outside";\n');
    const later = new Date(Date.now() + 10_000);
    await utimes(path.join(ws, 'src/app.js'), later, later);
    await toast('app.js changed on disk and was reloaded.').waitFor({ timeout: 8000 });
    assert.match(await editorValue(), /changed outside/);
  });

  test('Quick Open ranks and opens files; a palette command runs', step, async () => {
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill('help');
    await page.locator('.palette-item.selected', { hasText: 'helper.js' }).waitFor();
    await browser.screenshot('03-quick-open');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('function help'));
    assert.equal(await activeTab(), 'helper.js');

    await page.keyboard.press('Control+Shift+P');
    assert.equal(await page.locator('.palette-item').count(), 50, 'an empty query lists the first 50 commands');
    await page.keyboard.press('Escape');
    await palette('Toggle Light/Dark Theme');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await browser.screenshot('04-light-theme');
    await waitUntil(async () => (await getJSON('/api/ui/prefs')).theme === 'light', 'the theme preference saved');
  });

  test('a reload restores the open folder, the preferences and the open tabs', step, async (t) => {
    const openBefore = await page.locator('#tabstrip .tab .tab-name').allTextContents();
    // A change made right before the reload is still saved.
    await palette('View: Toggle Minimap');
    await page.reload();
    figures['navigation to interactive editor, folder open'] = `${Math.round(await waitInteractive())} ms`;
    await treeRow('src').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    assert.equal((await getJSON('/api/ui/prefs')).minimap, true);
    assert.equal(await page.evaluate(() => window.monaco.editor.getEditors()[0].getOption(window.monaco.editor.EditorOption.minimap).enabled), true);
    if (!sessionsServed) {
      t.diagnostic('open tabs are kept by the session store, which this coordinator does not serve');
      return;
    }
    await page.locator('#tabstrip .tab.active').waitFor();
    assert.deepEqual(await page.locator('#tabstrip .tab .tab-name').allTextContents(), openBefore);
  });

  test('shows a 5 MB file', step, async () => {
    await palette('Toggle Light/Dark Theme');
    const ms = await page.evaluate(async () => {
      const start = performance.now();
      document.querySelector('#explorer-tree .tree-row[data-path="big.txt"]').click();
      const editor = window.monaco.editor.getEditors()[0];
      while (editor.getModel()?.getValueLength() !== 5 * 1024 * 1024) await new Promise((r) => setTimeout(r, 5));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - start;
    });
    assert.ok(await page.locator('#editor .view-line', { hasText: 'quick brown fox' }).first().isVisible());
    figures['open and show a 5 MB file'] = `${Math.round(ms)} ms`;
  });

  test('searches and replaces across files', step, async () => {
    await page.keyboard.press('Control+p');
    await page.locator('.palette input').fill('helper');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('function help'));
    await page.keyboard.press('Control+Shift+H');
    await page.locator('#search-regex').click();
    await page.locator('#search-query').fill('hel+o');
    await page.keyboard.press('Enter');
    await page.locator('#search-results .result-summary', { hasText: /matches in \d+ files/ }).waitFor();
    const hits = await page.locator('#search-results .result-file').allTextContents();
    assert.ok(hits.some((h) => h.includes('util.go')) && hits.some((h) => h.includes('helper.js')), hits.join(' | '));
    await browser.screenshot('05-search');

    await page.locator('#search-regex').click(); // literal again
    await page.locator('#search-query').fill('"hello"');
    await page.locator('#search-replace').fill('"howdy"');
    await page.locator('#replace-all').click();
    await dialog('Replace in files?').waitFor();
    assert.match(await dialog('Replace in files?').textContent(), /no built-in undo/);
    await page.locator('.dialog').getByRole('button', { name: 'Replace All' }).click();
    await toast('Replaced in').waitFor();
    assert.match(await fileText('src/lib/helper.js'), /"howdy"/);
    assert.match(await fileText('util.go'), /"howdy"/);
    // The open, clean helper.js shows the new text from disk.
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('howdy'));
  });

  test('stages and commits in the source-control panel', step, async () => {
    await page.keyboard.press('Control+Shift+G');
    const changes = page.locator('#scm-body [data-group="changes"]');
    await changes.locator('.scm-file', { hasText: 'notes.txt' }).waitFor();
    assert.ok(Number(await page.locator('#scm-badge').textContent()) >= 3);
    await changes.locator('.scm-file', { hasText: 'notes.txt' }).getByRole('button', { name: 'Stage' }).click();
    const staged = page.locator('#scm-body [data-group="staged"]');
    await staged.locator('.scm-file', { hasText: 'notes.txt' }).waitFor();
    assert.equal(await staged.locator('.scm-file .code').first().textContent(), 'M');

    // Side by side in the editor's diff view: the last commit against the staged text.
    await staged.locator('.scm-file', { hasText: 'notes.txt' }).click();
    await page.locator('#diff-view .monaco-diff-editor .editor.modified .view-lines', { hasText: 'mine' }).waitFor();
    await page.locator('#diff-view .monaco-diff-editor .editor.original .view-lines', { hasText: 'hello from the notes' }).waitFor();
    // The editor computes the diff after it shows both sides: the colours come a moment later.
    await page.locator('#diff-view .monaco-diff-editor .line-insert, #diff-view .monaco-diff-editor .char-insert').first().waitFor();
    await browser.screenshot('06-source-control');

    await page.locator('#scm-body textarea').fill('Notes from the browser');
    await page.locator('#scm-body').getByRole('button', { name: 'Commit', exact: true }).click();
    await toast('Committed').waitFor();
    assert.equal(git(ws, 'log', '-1', '--format=%s').trim(), 'Notes from the browser');
    assert.equal(git(ws, 'show', '--name-only', '--format=', 'HEAD').trim(), 'notes.txt');
    await staged.waitFor({ state: 'detached' });

    // A change made outside the page shows up by itself; discarding it asks first.
    const before = await fileText('README.md');
    await writeFile(path.join(ws, 'README.md'), 'changed outside\n');
    const row = changes.locator('.scm-file', { hasText: 'README.md' });
    await row.waitFor();
    await row.getByRole('button', { name: 'Discard changes to README.md' }).click();
    await dialog('Discard Changes').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await fileText('README.md'), 'changed outside\n');
    await row.getByRole('button', { name: 'Discard changes to README.md' }).click();
    await dialog('Discard Changes').getByRole('button', { name: 'Discard' }).click();
    await row.waitFor({ state: 'detached' });
    assert.equal(await fileText('README.md'), before);
  });

  test('runs a command in a terminal', step, async () => {
    await page.locator('#activitybar [data-action="toggle-terminal"]').click();
    const rows = page.locator('#terminal-body .term-pane:not([hidden]) .xterm-rows');
    await rows.waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.xterm-rows')].some((r) => r.textContent.trim().length > 0), null, { timeout: 10_000 });
    await page.locator('#terminal-body .xterm-helper-textarea').first().focus();
    await page.keyboard.type('echo hel""lo\n');
    await page.waitForFunction(
      () => [...document.querySelectorAll('#terminal-body .xterm-rows > div')].some((row) => row.textContent.trim() === 'hello'),
      null,
      { timeout: 10_000 },
    );
    await browser.screenshot('07-terminal');

    // Hiding the drawer leaves the shell running; closing its tab kills it on the server.
    const kills = [];
    page.on('request', (req) => req.method() === 'POST' && /\/api\/terminal\/term_[0-9a-f]{16}\/kill$/.test(req.url()) && kills.push(req.url()));
    await page.locator('#terminal-drawer [data-action="toggle-terminal"]').click();
    await page.locator('#terminal-drawer').waitFor({ state: 'hidden' });
    await page.locator('#activitybar [data-action="toggle-terminal"]').click();
    assert.equal(await page.locator('#terminal-tabs .term-tab').count(), 1);
    assert.deepEqual(kills, []);
    await page.locator('#terminal-tabs .term-tab button').click();
    await waitUntil(async () => kills.length === 1, 'the kill request');
    assert.equal(await page.locator('#terminal-tabs .term-tab').count(), 0);
    await page.locator('#terminal-drawer').waitFor({ state: 'hidden' });
  });

  test('shows Go type errors and goes to a definition', step, async (t) => {
    if (!lspServed) {
      t.skip('this coordinator does not serve the language-server endpoints');
      return;
    }
    await page.locator('#activitybar [data-view="explorer"]').click();
    await treeRow('main.go').click();
    await page.locator('#status-errors.has-errors').waitFor({ timeout: 20_000 });
    await page.waitForFunction(() => window.monaco.editor.getModelMarkers({}).some((m) => m.owner === 'gopls' && m.severity === 8));
    await page.keyboard.press('Control+Shift+M');
    const row = page.locator('#problems-body .problem-row', { hasText: /string|three/ });
    await row.first().waitFor();
    await browser.screenshot('08-problems');

    // On the call of greet(), go to its definition in util.go; Back returns.
    await page.evaluate(() => {
      const editor = window.monaco.editor.getEditors()[0];
      const line = editor.getModel().getLinesContent().findIndex((l) => l.includes('greet()')) + 1;
      editor.setPosition({ lineNumber: line, column: 3 });
      editor.focus();
    });
    await page.keyboard.press('F12');
    await page.waitForFunction(() => document.querySelector('#tabstrip .tab.active .tab-name')?.textContent === 'util.go', null, { timeout: 10_000 });
    const pos = await page.evaluate(() => window.monaco.editor.getEditors()[0].getPosition());
    assert.equal(pos.lineNumber, 5);
    await page.keyboard.press('Control+-');
    await page.waitForFunction(() => document.querySelector('#tabstrip .tab.active .tab-name')?.textContent === 'main.go');
  });

  test('an untrusted folder only proposes agent edits', step, async () => {
    const badge = (text) => page.waitForFunction((t) => document.querySelector('#trust-badge').textContent === t, text);
    await palette('Workspace: Untrust This Folder');
    await badge('untrusted');
    assert.equal(await page.locator('#status-apply').textContent(), 'propose (untrusted folder)');
    assert.equal(await page.locator('#apply-mode option[value="auto_apply"]').evaluate((o) => o.disabled), true);
    assert.equal((await getJSON('/api/workspace/info')).trusted, false);
    await palette('Workspace: Trust This Folder');
    await badge('trusted');
    assert.equal(await page.locator('#apply-mode option[value="auto_apply"]').evaluate((o) => o.disabled), false);
  });

  test('the page asked no other host for anything', () => {
    assert.deepEqual(browser.foreign, []);
    assert.deepEqual(browser.problems, []);
  });
});
