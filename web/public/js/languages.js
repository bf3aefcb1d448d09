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
  h: 'c',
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
