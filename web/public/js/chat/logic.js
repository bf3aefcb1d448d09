// The chat panel's pure rules, kept free of the page so they run under Node too: slash
// command parsing, question difficulty, error shortening, footers, transcripts, custom
// commands and the completion path exclusions.

export const SLASH_COMMANDS = [
  ['/new', 'start a new chat session'],
  ['/clear', "clear this chat's messages"],
  ['/retry', 'send the last question again'],
  ['/undo', 'remove the last answer and its question'],
  ['/model <name>', 'select a model'],
  ['/usage', 'show message count and estimated tokens'],
  ['/compress', 'summarise older messages to save tokens'],
  ['/export', 'write the chat as Markdown into the workspace'],
  ['/help', 'list the commands'],
];

// "/model llama3" -> { name: 'model', arg: 'llama3' }; null when the text is no command.
export function parseSlash(text) {
  const t = String(text ?? '').trim();
  if (!t.startsWith('/')) return null;
  const m = t.match(/^\/(\S*)\s*([\s\S]*)$/);
  return { name: m[1].toLowerCase(), arg: m[2].trim() };
}

const HARD_FRAGMENTS = [
  '```', 'def ', 'func ', 'class ', '```go', '```py', '```js', 'debug', 'refactor', 'architect', 'design', 'optimize',
  'explain in detail', 'why does', 'why is', 'how does', 'step by step', 'step-by-step', 'analyze', 'prove',
  'algorithm', 'compare', 'trade-off', 'tradeoff', 'write a', 'implement', 'generate a',
];

export function isHardQuestion(question) {
  const q = String(question ?? '').toLowerCase().trim();
  if (!q) return false;
  if (q.length > 160) return true;
  if ((q.match(/\?/g) ?? []).length > 1) return true;
  return HARD_FRAGMENTS.some((f) => q.includes(f));
}

const LOCAL_PROVIDERS = new Set(['', 'local', 'ollama', 'lmstudio', 'airllm', 'local (auto)']);
export const isLocalProvider = (provider) => LOCAL_PROVIDERS.has(String(provider ?? '').toLowerCase());

// Milliseconds below one second, else seconds with one decimal.
export const formatElapsed = (ms) => (ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`);

const withSeparators = (n) => Number(n).toLocaleString('en-US');

// A chat's title from its first question: the first line, blanks collapsed, at most 48
// characters (cut at a word when one ends late enough).
export function chatTitle(question) {
  const line = String(question ?? '').trim().split('\n')[0].replace(/\s+/g, ' ').trim();
  if (line.length <= 48) return line;
  const cut = line.slice(0, 47);
  const space = cut.lastIndexOf(' ');
  return `${(space > 24 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

// The token counts of an answer ("in 12 · out 40"), or '' when the server sent none (or
// only zeros, which a server sends when it does not count).
export function usageText(usage) {
  const input = Number(usage?.prompt_tokens) || 0;
  const output = Number(usage?.completion_tokens) || 0;
  return input || output ? `in ${withSeparators(input)} · out ${withSeparators(output)}` : '';
}

// One short line for a failed request; the full text goes into a collapsed section.
export function shortenError(raw) {
  let text = String(raw ?? '').trim();
  const lower = text.toLowerCase();
  let out = null;
  if (/no model server is connected/i.test(text)) {
    out = 'No model server is connected: set provider.ollama_url in config.yaml, or attach one in Settings → Inference Source.';
  } else if (/context length|context window|maximum context|too many tokens|reduc\w* the (input|length)|reducing the input length/.test(lower)) {
    const limit = lower.match(/(?:maximum context length|context window|limit)\D{0,20}?(\d[\d,]*)/);
    const sent = lower.match(/(\d[\d,]*)\s*(?:input\s+)?tokens/g);
    const num = (s) => Number(String(s).replace(/[^\d]/g, ''));
    const limitN = limit ? num(limit[1]) : null;
    const sentN = sent ? sent.map(num).find((n) => n !== limitN) : null;
    out =
      limitN && sentN
        ? `Conversation too long: sent ${withSeparators(sentN)} tokens but this model's limit is ${withSeparators(limitN)}. Start a new chat (+ New Chat) or run /compress to shrink it.`
        : 'Conversation too long for this model — start a new chat (+ New Chat) or run /compress.';
  } else if (/model\b[^\n]*\b(not found|does not exist|doesn't exist|not available|is unavailable)/i.test(text)) {
    const name = text.match(/model\s+["'`]?([\w.:/-]+)["'`]?/i)?.[1];
    out = `The model ${name ? `"${name}" ` : ''}is not available — pick another one or check Settings → Inference Source.`;
  } else if (/"message"\s*:\s*"((?:[^"\\]|\\.)*)"/.test(text)) {
    const m = text.match(/"message"\s*:\s*"((?:[^"\\]|\\.)*)"/);
    try {
      out = JSON.parse(`"${m[1]}"`);
    } catch {
      out = m[1];
    }
  } else if (/dial tcp|connection refused|econnrefused|couldn't connect|failed to connect/i.test(text)) {
    const addr = text.match(/(\d{1,3}(?:\.\d{1,3}){3}:\d+|\[[0-9a-f:]+\]:\d+|[\w.-]+:\d{2,5})/i)?.[1] ?? 'the server';
    const reason = text.match(/(connection refused|timed? ?out|no route to host|network is unreachable)/i)?.[1] ?? 'connection failed';
    out = `Can't reach ${addr}: ${reason}`;
  } else if (/all (hybrid )?legs failed/i.test(text) && /no healthy nodes/i.test(text)) {
    out = 'No inference source is available';
  } else {
    out = (text.split('\n')[0] ?? '').replace(/((?:candidate|node|provider) [^;:]*failed[^;]*;\s*)(?:\1)+/gi, '$1');
  }
  out = out.replace(/\s*(None|null)\s*$/, '').trim();
  return out.length > 180 ? `${out.slice(0, 177)}...` : out;
}

// The editor excerpt sent as context: 40 lines either side of the cursor line (1-based).
export function editorExcerpt(path, lines, cursorLine) {
  if (!path) return '';
  const from = Math.max(0, cursorLine - 1 - 40);
  const to = Math.min(lines.length, cursorLine + 40);
  return `File: ${path}\n\`\`\`\n${lines.slice(from, to).join('\n')}\n\`\`\``;
}

export const joinContext = (parts) => parts.filter((p) => p).join('\n\n---\n\n');

// Markdown transcript of the chat; `messages` hold { role, text }.
export function transcript(messages, date = new Date()) {
  const day = date.toISOString().slice(0, 10);
  const sections = messages.map((m) => `## ${m.role === 'user' ? 'You' : 'Assistant'}\n\n${String(m.text ?? '').trim()}\n`);
  return `# Chat transcript — ${day}\n\n${sections.join('\n---\n\n')}`;
}

// `.kilnworth/commands.json`: an array of { id, label, template } strings; anything else
// (a missing file, bad JSON, an object) means no commands.
export function parseCustomCommands(text) {
  let parsed;
  try {
    parsed = JSON.parse(String(text ?? ''));
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((c) => c && typeof c === 'object' && ['id', 'label', 'template'].every((k) => typeof c[k] === 'string' && c[k]));
}

export function fillTemplate(template, { file = '', selection = '' } = {}) {
  return String(template).replace(/\{\{(file|selection)\}\}/g, (_, name) => (name === 'file' ? file : selection));
}

// The Continue button's task: the original task plus the run's own progress summary.
export const continuationTask = (task, summary) =>
  `${task}\n\n[Continuing a previous run that stopped at the turn limit. Here is that run's own progress summary — pick up exactly where it left off, do not repeat already-completed work:]\n${summary}`;

// Shell-style glob over a whole lower-cased workspace path ("*.env" anywhere, else `*` and
// `?` stay inside one folder); a malformed pattern matches nothing.
export function matchGlob(pattern, path) {
  const p = String(pattern ?? '').trim().toLowerCase();
  const s = String(path ?? '').toLowerCase();
  if (!p) return false;
  if (p.length >= 2 && p.startsWith('*.')) return s.endsWith(p.slice(1));
  let re = '^';
  for (let i = 0; i < p.length; i++) {
    const c = p[i];
    if (c === '*') re += '[^/]*';
    else if (c === '?') re += '[^/]';
    else if (c === '\\') {
      if (++i >= p.length) return false;
      re += p[i].replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    } else if (c === '[') {
      const close = p.indexOf(']', i + 2);
      if (close < 0) return false;
      let cls = p.slice(i + 1, close);
      if (cls.startsWith('^') || cls.startsWith('!')) cls = `^${cls.slice(1)}`;
      re += `[${cls.replace(/\\/g, '\\\\')}]`;
      i = close;
    } else re += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  }
  try {
    return new RegExp(`${re}$`).test(s);
  } catch {
    return false;
  }
}

export function completionAllowed({ path, language, disabledLangs = [], excludedPaths = [] }) {
  if (!path) return false;
  if (disabledLangs.map((l) => String(l).toLowerCase()).includes(String(language).toLowerCase())) return false;
  return !excludedPaths.some((g) => matchGlob(g, path));
}
