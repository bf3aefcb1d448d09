// Markdown to HTML with raw HTML switched off: HTML written into the Markdown comes out as
// text, and links and images may only point at http(s) or mail addresses. Text that a
// model, a file or a server wrote can therefore never run script in the page. Images are
// shown only from the page itself; one that points anywhere else becomes a link, since
// fetching it would tell that address whatever a prompt-injected answer put in its URL the
// moment the answer is shown.
import { escapeHTML, h } from './dom.js';
import { vendorURL } from './vendor.js';

const { Marked } = await import(vendorURL('marked/lib/marked.esm.js'));

function safeURL(href) {
  try {
    const url = new URL(href, location.href);
    return ['http:', 'https:', 'mailto:'].includes(url.protocol) ? href : '#';
  } catch {
    return '#';
  }
}

function onThePage(href) {
  try {
    return new URL(href, location.href).origin === location.origin;
  } catch {
    return false;
  }
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    html(token) {
      return escapeHTML(token.text ?? token.raw ?? '');
    },
    image(token) {
      if (token.href !== '#' && onThePage(token.href)) return false;  // the default rendering
      const label = token.text || token.href;
      return `<a class="image-link" href="${escapeHTML(token.href)}">🖼 ${escapeHTML(label)}</a>`;
    },
  },
  walkTokens(token) {
    if ((token.type === 'link' || token.type === 'image') && token.href) token.href = safeURL(token.href);
  },
});

export function renderMarkdown(text) {
  return marked.parse(String(text ?? ''), { async: false });
}

// Renders into `el` (the one place the page assigns HTML, and only from the renderer above).
export function setMarkdown(el, text) {
  el.classList.add('markdown');
  el.innerHTML = renderMarkdown(text);
  for (const a of el.querySelectorAll('a[href]')) {
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
}

// Fence names people write, as the editor's language ids.
const LANGUAGE_ALIASES = {
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', node: 'javascript', ts: 'typescript', tsx: 'typescript',
  py: 'python', python3: 'python', sh: 'shell', bash: 'shell', zsh: 'shell', console: 'shell', yml: 'yaml',
  rs: 'rust', 'c++': 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp', h: 'c', md: 'markdown', golang: 'go', rb: 'ruby',
  cs: 'csharp', kt: 'kotlin', ps1: 'powershell', htm: 'html', jsonc: 'json', dockerfile: 'dockerfile',
};

const TAB_SIZE = 4;

// The colouriser's output as (class, text) runs over the text as it shows it: tabs
// expanded to spaces, line breaks as line feeds.
function colouredRuns(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  const runs = [];
  const walk = (node, cls) => {
    for (const child of node.childNodes) {
      if (child.nodeName === 'BR') runs.push({ cls: '', text: '\n' });
      else if (child.nodeType === Node.TEXT_NODE) runs.push({ cls, text: child.data.replace(/\u00a0/g, ' ') });
      else if (child.nodeType === Node.ELEMENT_NODE) walk(child, child.nodeName === 'SPAN' ? child.className : cls);
    }
  };
  walk(template.content, '');
  return runs;
}

// Lays the classes of `runs` over the original `text` (tabs and all): each character of
// the text takes the class of the place it is shown at. Null when the two do not line up.
function spansForText(text, runs) {
  const shown = runs.map((r) => r.text).join('');
  const classes = [];
  for (const r of runs) for (let i = 0; i < r.text.length; i++) classes.push(r.cls);
  const out = [];
  let at = 0;
  let col = 0;
  const add = (cls, ch) => {
    const last = out[out.length - 1];
    if (last && last.cls === cls) last.text += ch;
    else out.push({ cls, text: ch });
  };
  for (const ch of text) {
    if (ch === '\t') {
      const width = TAB_SIZE - (col % TAB_SIZE);
      if (shown.slice(at, at + width) !== ' '.repeat(width)) return null;
      add(classes[at] ?? '', ch);
      at += width;
      col += width;
    } else {
      if (shown.slice(at, at + ch.length) !== ch) {
        // The colouriser ends without the text's last line feed.
        if (ch === '\n' && at === shown.length) {
          add('', ch);
          continue;
        }
        return null;
      }
      add(ch === '\n' ? '' : classes[at] ?? '', ch);
      at += ch.length;
      col = ch === '\n' ? 0 : col + 1;
    }
  }
  return shown.slice(at).replace(/\n/g, '') === '' ? out : null;
}

// Colours the fenced code blocks below `root` with the editor's own colouriser, once the
// editor has loaded. Only classes are taken from its output: the block keeps exactly the
// code's own text (tabs included), so Copy and Apply take what the model wrote.
export async function colorizeCode(root) {
  const monaco = window.monaco;
  if (!monaco?.editor?.colorize) return;
  const known = new Set(monaco.languages.getLanguages().map((l) => l.id));
  for (const code of root.querySelectorAll('pre > code')) {
    if (code.classList.contains('colorized')) continue;
    const fence = [...code.classList].find((c) => c.startsWith('language-'))?.slice('language-'.length).toLowerCase() ?? '';
    const language = LANGUAGE_ALIASES[fence] ?? fence;
    if (!known.has(language)) continue;
    const text = code.textContent;
    let html;
    try {
      html = await monaco.editor.colorize(text, language, { tabSize: TAB_SIZE });
    } catch {
      continue;
    }
    if (!code.isConnected || code.textContent !== text) continue;
    const spans = spansForText(text, colouredRuns(html));
    if (!spans) continue;
    code.replaceChildren(...spans.map((r) => (r.cls ? h('span', { class: r.cls }, r.text) : document.createTextNode(r.text))));
    code.classList.add('colorized');
  }
}
