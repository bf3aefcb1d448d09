// Markdown to HTML with raw HTML switched off: HTML written into the Markdown comes out as
// text, and links and images may only point at http(s) or mail addresses. Text that a
// model, a file or a server wrote can therefore never run script in the page. Images are
// shown only from the page itself; one that points anywhere else becomes a link, since fetching it would tell that address whatever a prompt-injected answer put in
// its URL the moment the answer is shown.
import { Marked } from '/assets/vendor/marked/lib/marked.esm.js';
import { escapeHTML } from './dom.js';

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
