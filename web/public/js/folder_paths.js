// Path text as the folder picker's input holds it: which folder to list, and which names of
// it the typed rest picks out.

// "/home/u/co" -> { dir: '/home/u', prefix: 'co' }; "~/src/" -> { dir: '~/src', prefix: '' }.
// A text without a slash names nothing to list.
export function splitTyped(text) {
  const t = String(text ?? '');
  const slash = t.lastIndexOf('/');
  if (slash < 0) return { dir: '', prefix: t };
  const dir = slash === 0 ? '/' : t.slice(0, slash);
  return { dir, prefix: t.slice(slash + 1) };
}

// The folder names that start with what was typed, case-insensitively when nothing typed
// has a capital letter (as shells complete).
export function matchingFolders(folders, prefix) {
  if (!prefix) return [...folders];
  const fold = prefix === prefix.toLowerCase();
  const want = fold ? prefix.toLowerCase() : prefix;
  return folders.filter((name) => (fold ? name.toLowerCase() : name).startsWith(want));
}

// The longest start that every candidate shares (what Tab can fill in without choosing).
export function commonStart(names) {
  if (!names.length) return '';
  let start = names[0];
  for (const n of names.slice(1)) {
    let i = 0;
    while (i < start.length && i < n.length && start[i] === n[i]) i++;
    start = start.slice(0, i);
  }
  return start;
}

// `dir` joined with `name`, without doubling the root's slash.
export const joinFolder = (dir, name) => (dir === '/' ? `/${name}` : `${dir}/${name}`);

// The folder a typed text opens: "~" spelt out from `home`, trailing slashes dropped.
export function chosenFolder(text, home) {
  let t = String(text ?? '').trim();
  if (home && (t === '~' || t.startsWith('~/'))) t = home + t.slice(1);
  while (t.length > 1 && t.endsWith('/')) t = t.slice(0, -1);
  return t;
}
