// The explorer's colours from git's status: each changed file as untracked, added, modified
// or deleted, and each folder above a change as holding one (an untracked folder colours
// everything beneath it). Free of the page so it runs under Node too.

// git's two status letters (index, work tree) to what the explorer shows.
function kindOf(file) {
  if (file.untracked) return 'untracked';
  const codes = `${file.index_code ?? ''}${file.work_code ?? ''}`;
  if (codes.includes('U')) return 'conflict';
  if (codes.includes('D')) return 'deleted';
  if (codes.includes('A')) return 'added';
  if (codes.includes('R') || codes.includes('C')) return 'added';
  return 'modified';
}

// files: git status entries ({ path, index_code, work_code, untracked }). Returns
// { of(path, isDir) -> kind or '' }.
export function gitDecorations(files) {
  const exact = new Map();
  const untrackedDirs = [];
  const dirsWithChanges = new Set();
  for (const f of files ?? []) {
    const kind = kindOf(f);
    const path = String(f.path ?? '');
    if (path.endsWith('/')) untrackedDirs.push(path);
    else exact.set(path, kind);
    const parts = path.replace(/\/$/, '').split('/');
    for (let i = 1; i < parts.length; i++) dirsWithChanges.add(parts.slice(0, i).join('/'));
    if (path.endsWith('/')) dirsWithChanges.add(path.slice(0, -1));
  }
  return {
    of(path, isDir = false) {
      if (exact.has(path)) return exact.get(path);
      if (untrackedDirs.some((d) => `${path}/`.startsWith(d))) return 'untracked';
      return isDir && dirsWithChanges.has(path) ? 'changed' : '';
    },
  };
}
