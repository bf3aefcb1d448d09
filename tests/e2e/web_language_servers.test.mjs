// Language servers other than gopls in a real browser: a C++ folder that clangd serves (its
// compile_commands.json) and TypeScript that typescript-language-server serves, both from
// one trusted folder. The servers come from Debian (clangd) and from
// tools/language-servers (npm, installed by scripts/bootstrap.sh).
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startStack } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverBin = path.resolve(here, '..', '..', 'tools', 'language-servers', 'node_modules', '.bin');
const step = { timeout: 60_000 };

async function makeWorkspace() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'kw-web-lsp-'));
  const files = {
    'compile_commands.json': JSON.stringify([{ directory: root, file: path.join(root, 'main.cpp'), arguments: ['clang++', '-std=c++17', '-c', 'main.cpp'] }]),
    'main.cpp': 'int main() {\n    int count = "three";\n    return count;\n}\n',
    'package.json': '{"name": "greet", "private": true}\n',
    'tsconfig.json': '{"compilerOptions": {"strict": true, "noEmit": true}}\n',
    'greet.ts': 'export function greet(who: string): string {\n  return `hello ${who}`;\n}\n\nexport const message = greet("world");\n',
  };
  for (const [rel, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(root, rel)), { recursive: true });
    await writeFile(path.join(root, rel), text);
  }
  return root;
}

describe('language servers in a browser', () => {
  let stack;
  let browser;
  let page;
  let ws;

  before(async () => {
    ws = await makeWorkspace();
    // The coordinator finds the npm servers on its search path, as a user's would.
    process.env.PATH = `${serverBin}:${process.env.PATH}`;
    stack = await startStack();
    browser = await launchBrowser(stack.coordinator.url);
    page = browser.page;
    page.setDefaultTimeout(20_000);
    await page.addInitScript((root) => {
      window.go = { main: { App: { PickFolder: async () => root } } };
    }, ws);
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await stack?.stop();
    await rm(ws, { recursive: true, force: true });
  }, { timeout: 30_000 });

  const treeRow = (p) => page.locator(`#explorer-tree .tree-row[data-path="${p}"]`);

  test('shows a C++ error from clangd and a TypeScript hover from its server', step, async () => {
    await page.goto(`${browser.baseURL}/`);
    await page.keyboard.press('Control+Shift+P');
    await page.locator('.palette input').fill('File: Open Folder');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Trust and Enable the Agent' }).click();

    await treeRow('main.cpp').click();
    await page.waitForFunction(() => window.monaco.editor.getModelMarkers({}).some((m) => m.owner === 'clangd' && m.severity === 8), null, { timeout: 40_000 });
    await page.locator('#status-errors.has-errors').waitFor();
    await page.waitForFunction(() => document.querySelector('#status-lsp')?.textContent === 'clangd');
    const markers = await page.evaluate(() => window.monaco.editor.getModelMarkers({ owner: 'clangd' }).map((m) => [m.startLineNumber, m.message]));
    assert.ok(markers.some(([line, message]) => line === 2 && /const char/.test(message)), JSON.stringify(markers));
    await browser.screenshot('lsp-01-clangd-error');

    await treeRow('greet.ts').click();
    await page.waitForFunction(() => window.monaco.editor.getEditors()[0].getValue().includes('greet("world")'));
    const hovered = page.waitForResponse(async (r) => r.url().endsWith('/api/lsp/hover') && ((await r.json()).contents ?? '').includes('greet(who: string): string'), { timeout: 40_000 });
    // Hover the call until the server, still loading the project at first, answers.
    const hoverCall = () =>
      page.evaluate(() => {
        const editor = window.monaco.editor.getEditors()[0];
        editor.setPosition({ lineNumber: 5, column: 25 });
        editor.focus();
        editor.trigger('test', 'editor.action.showHover', {});
      });
    const retry = setInterval(() => hoverCall().catch(() => {}), 1500);
    try {
      await hoverCall();
      await hovered;
    } finally {
      clearInterval(retry);
    }
    await page.locator('.monaco-hover', { hasText: 'greet(who: string): string' }).first().waitFor();
    await page.waitForFunction(() => document.querySelector('#status-lsp')?.textContent === 'typescript-language-server');
    await browser.screenshot('lsp-02-typescript-hover');
    assert.deepEqual(browser.foreign, []);
    assert.deepEqual(browser.problems, []);
  });
});
