// Editor language of a file, from its extension.
const BY_EXTENSION = {
  go: 'go',
  js: 'javascript',
  ts: 'typescript',
  py: 'python',
  html: 'html',
  css: 'css',
  json: 'json',
  yaml: 'yaml',
  yml: 'yaml',
  md: 'markdown',
  rs: 'rust',
  java: 'java',
  c: 'c',
  cpp: 'cpp',
  cc: 'cpp',
  cxx: 'cpp',
  hpp: 'cpp',
  hh: 'cpp',
  h: 'c',
  tsx: 'typescript',
  mts: 'typescript',
  cts: 'typescript',
  jsx: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  pyi: 'python',
};

export function languageOf(path) {
  const name = String(path ?? '').split('/').pop();
  const dot = name.lastIndexOf('.');
  if (dot <= 0 && !name.startsWith('.')) return 'plaintext';
  return BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? 'plaintext';
}

const LABELS = {
  go: 'Go',
  javascript: 'JavaScript',
  typescript: 'TypeScript',
  python: 'Python',
  html: 'HTML',
  css: 'CSS',
  json: 'JSON',
  yaml: 'YAML',
  markdown: 'Markdown',
  rust: 'Rust',
  java: 'Java',
  c: 'C',
  cpp: 'C++',
  plaintext: 'Plain Text',
};

export const languageLabel = (id) => LABELS[id] ?? id;
export const isGoPath = (path) => languageOf(path) === 'go';

// The language id a language server knows a file by (as the coordinator's table has it), or
// '' for a file no server serves.
const SERVER_BY_EXTENSION = {
  go: 'go', c: 'c', h: 'cpp', cc: 'cpp', cpp: 'cpp', cxx: 'cpp', 'c++': 'cpp', hh: 'cpp', hpp: 'cpp', hxx: 'cpp',
  ts: 'typescript', mts: 'typescript', cts: 'typescript', tsx: 'typescriptreact',
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascriptreact',
  py: 'python', pyi: 'python', rs: 'rust', java: 'java',
};
export function serverLanguageOf(path) {
  const name = String(path ?? '').split('/').pop();
  if (name === 'go.mod' || name === 'go.sum' || name === 'go.work') return name;
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : SERVER_BY_EXTENSION[name.slice(dot + 1)] ?? '';
}
// Files whose language features come from a language server.
export const isServedPath = (path) => serverLanguageOf(path) !== '';
// The editor languages those files open as.
export const SERVED_EDITOR_LANGUAGES = ['go', 'c', 'cpp', 'javascript', 'typescript', 'python', 'rust', 'java'];
// The entry of the coordinator's server list (GET /api/lsp/status) for `path`'s language.
export function serverFor(servers, path) {
  const id = serverLanguageOf(path);
  return (id && (servers ?? []).find((s) => Array.isArray(s.languages) && s.languages.includes(id))) || null;
}
