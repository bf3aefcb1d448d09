// @-mentions in the chat input: which mention the caret is in, what the picker offers for
// it, and which mentions a message asks to resolve at send time.

const MAX_OFFERED = 12;

// The mention being typed at `caret`: an `@` at the start or after white space, followed
// by non-blank text up to the caret. Null when the caret is not in one.
export function mentionAt(text, caret) {
  const before = String(text ?? '').slice(0, caret);
  const m = before.match(/(^|\s)@(\S*)$/);
  if (!m) return null;
  return { start: before.length - m[2].length - 1, query: m[2] };
}

// Every folder of the workspace file list (each directory prefix), sorted.
export function foldersOf(files) {
  const dirs = new Set();
  for (const f of files) {
    const parts = String(f).split('/');
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  return [...dirs].sort();
}

// Picker entries for a mention query, each { label, insert }.
export function mentionChoices(files, query) {
  const q = String(query ?? '');
  if (q.toLowerCase().startsWith('folder:')) {
    const part = q.slice('folder:'.length).toLowerCase();
    return foldersOf(files)
      .filter((d) => d.toLowerCase().includes(part))
      .slice(0, MAX_OFFERED)
      .map((d) => ({ label: `folder:${d}`, insert: `@folder:${d}` }));
  }
  if (q.toLowerCase().startsWith('symbol:')) return [];
  const lower = q.toLowerCase();
  const out = [];
  if ('codebase'.startsWith(lower)) out.push({ label: 'codebase', insert: '@codebase' });
  for (const f of files) {
    if (out.length >= MAX_OFFERED) break;
    if (String(f).toLowerCase().includes(lower)) out.push({ label: f, insert: `@${f}` });
  }
  return out.slice(0, MAX_OFFERED);
}

// The mentions that need resolving at send time, and the text without any mention (the
// query for @codebase; the whole text when nothing else is left).
export function mentionsToResolve(text) {
  const t = String(text ?? '');
  const folders = [...t.matchAll(/(?:^|\s)@folder:(\S+)/g)].map((m) => m[1].replace(/\/+$/, ''));
  const symbols = [...t.matchAll(/(?:^|\s)@symbol:(\S+)/g)].map((m) => m[1]);
  const codebase = /(?:^|\s)@codebase(?=\s|$)/.test(t);
  const stripped = t.replace(/(^|\s)@\S+/g, '$1').replace(/\s+/g, ' ').trim();
  return { codebase, folders, symbols, query: stripped || t.trim() };
}

// Files of the folder itself and everything below it.
export const filesInFolder = (files, folder) => files.filter((f) => f === folder || f.startsWith(`${folder}/`));
