import { launchBrowser } from './browser.mjs';
import { startStack } from './support.mjs';
import { mkdtemp, writeFile } from 'node:fs/promises';
import os from 'node:os'; import path from 'node:path';
const ws = await mkdtemp(path.join(os.tmpdir(), 'kw-ws-'));
const line = 'the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\n';
await writeFile(path.join(ws, 'big.txt'), line.repeat(80000).slice(0, 5*1024*1024));
const stack = await startStack({ extraConfig: `workspace:\n  root: ${ws}\n  max_file_bytes: 8000000\n  trusted: [${ws}]\n  recent: [${ws}]` });
const b = await launchBrowser(stack.coordinator.url);
const page = b.page;
for (let i = 0; i < 3; i++) {
  await page.goto(stack.coordinator.url + '/');
  console.log('interactive', await page.evaluate(async () => { while (!performance.getEntriesByName('kw:interactive').length) await new Promise(r => setTimeout(r, 20)); return performance.getEntriesByName('kw:interactive')[0].startTime; }));
}
console.log(await page.evaluate(async () => {
  const out = {};
  let t = performance.now();
  const res = await fetch('/api/workspace/file?path=big.txt');
  out.fetch = performance.now() - t; t = performance.now();
  const text = await res.text();
  out.body = performance.now() - t; t = performance.now();
  const obj = JSON.parse(text);
  out.parse = performance.now() - t; t = performance.now();
  const m = window.monaco.editor.createModel(obj.content, 'plaintext');
  out.model = performance.now() - t; t = performance.now();
  const ed = window.monaco.editor.getEditors()[0];
  ed.setModel(m);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  out.show = performance.now() - t;
  return out;
}));
const ms = await page.evaluate(async () => {
  const start = performance.now();
  document.querySelector('#explorer-tree .tree-row[data-path="big.txt"]').click();
  const editor = window.monaco.editor.getEditors()[0];
  while (editor.getModel()?.getValueLength() !== 5 * 1024 * 1024) await new Promise((r) => setTimeout(r, 5));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return performance.now() - start;
});
console.log('open via tree', ms);
await b.close(); await stack.stop();
