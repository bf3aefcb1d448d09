// The search panel's rules, free of the page so they run under Node too: what the
// coordinator is asked for (its search takes a regular expression), how the same search
// runs in the page (to mark matches and preview replacements), and how a long line is cut
// so its match shows.

const RE2_SPECIAL = /[\\^$.|?*+()[\]{}]/g;
const WORD_CHAR = /[\p{L}\p{N}_]/u;

export const escapeRegex = (text) => String(text).replace(RE2_SPECIAL, '\\$&');

// The pattern sent to the coordinator. Literal text matches as typed; a whole-word search
// wants no word character right before or after it (at the ends that are word characters:
// "Sum(" must still match "Sum(a)").
export function serverPattern(query, { regex = false, wholeWord = false } = {}) {
  const q = String(query ?? '');
  const body = regex ? q : escapeRegex(q);
  if (!wholeWord) return body;
  if (regex) return `\\b(?:${body})\\b`;
  const start = WORD_CHAR.test(q[0] ?? '') ? '\\b' : '';
  const end = WORD_CHAR.test(q[q.length - 1] ?? '') ? '\\b' : '';
  return `${start}${body}${end}`;
}

// The replacement text as the coordinator expands it ($1, ${name}, $$): a literal search
// replaces with exactly what was typed.
export const serverReplacement = (text, { regex = false } = {}) => (regex ? String(text ?? '') : String(text ?? '').replace(/\$/g, '$$$$'));

// The same search as a page regular expression, or null when the page cannot run it (a
// regular expression only the coordinator's engine knows).
export function pageMatcher(query, { regex = false, caseSensitive = false, wholeWord = false } = {}) {
  const source = serverPattern(query, { regex, wholeWord }).replace(/^\(\?i\)/, '');
  try {
    return new RegExp(source, `g${caseSensitive ? '' : 'i'}`);
  } catch {
    return null;
  }
}

// The runs of `line` that `re` matches: [{ text, match }], in order. Empty matches mark
// nothing.
export function matchRuns(line, re) {
  const text = String(line ?? '');
  if (!re) return [{ text, match: false }];
  const runs = [];
  let last = 0;
  re.lastIndex = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[0] === '') {
      re.lastIndex++;
      continue;
    }
    if (m.index > last) runs.push({ text: text.slice(last, m.index), match: false });
    runs.push({ text: m[0], match: true });
    last = m.index + m[0].length;
  }
  if (last < text.length || !runs.length) runs.push({ text: text.slice(last), match: false });
  return runs;
}

// A result line cut so the first match shows with `before` characters ahead of it (the
// cut marked with an ellipsis); what follows is left to the row's own overflow.
export function previewRuns(line, re, { before = 24 } = {}) {
  const runs = matchRuns(line, re);
  const first = runs.findIndex((r) => r.match);
  if (first < 0) return runs;
  const lead = runs.slice(0, first).map((r) => r.text).join('');
  if (lead.length <= before) return runs;
  return [{ text: `…${lead.slice(lead.length - before)}`, match: false }, ...runs.slice(first)];
}

// Go's template expansion of a replacement, as the coordinator does it: $1 or ${1}, $name
// or ${name}, $$ for a dollar sign; an unknown group is empty.
export function expandReplacement(template, match) {
  const groups = match.groups ?? {};
  return String(template).replace(/\$(\$|\{(\w+)\}|(\w+))/g, (_, all, braced, bare) => {
    if (all === '$') return '$';
    const name = braced ?? bare;
    if (/^\d+$/.test(name)) return match[Number(name)] ?? '';
    return groups[name] ?? '';
  });
}

// The lines of `content` that a replace changes: [{ line (1-based), before, after }].
export function changedLines(content, re, template, { limit = 20 } = {}) {
  if (!re) return [];
  const out = [];
  const lines = String(content ?? '').split('\n');
  for (let i = 0; i < lines.length && out.length < limit; i++) {
    const before = lines[i];
    re.lastIndex = 0;
    if (!re.test(before)) continue;
    re.lastIndex = 0;
    const after = before.replace(re, (...args) => {
      const hasGroups = typeof args[args.length - 1] === 'object';
      const match = args.slice(0, hasGroups ? -3 : -2);
      match.groups = hasGroups ? args[args.length - 1] : undefined;
      return expandReplacement(template, match);
    });
    if (after !== before) out.push({ line: i + 1, before, after });
  }
  return out;
}
