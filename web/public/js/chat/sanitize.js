// Saved chat messages come back from the coordinator as HTML. The page wrote that HTML
// itself, but anything with API access could have replaced it, so it is parsed inertly and
// only a fixed set of elements and attributes survives: no script, no handlers, no
// resources, and links only to http(s) or mail addresses.

const ELEMENTS = new Set([
  'a', 'b', 'blockquote', 'br', 'button', 'code', 'del', 'details', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'hr', 'i', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'summary', 'sup', 'sub', 'table', 'tbody', 'td', 'th',
  'thead', 'tr', 'ul', 'input',
]);
const ATTRIBUTES = new Set(['class', 'href', 'title', 'data-action', 'data-edit', 'data-cont', 'data-path', 'open', 'type', 'checked', 'disabled', 'align']);

function safeHref(value) {
  try {
    const url = new URL(value, location.href);
    return ['http:', 'https:', 'mailto:'].includes(url.protocol);
  } catch {
    return false;
  }
}

function clean(node) {
  for (const child of [...node.childNodes]) {
    if (child.nodeType === Node.TEXT_NODE) continue;
    if (child.nodeType !== Node.ELEMENT_NODE) {
      child.remove();
      continue;
    }
    const tag = child.tagName.toLowerCase();
    if (!ELEMENTS.has(tag) || (tag === 'input' && child.getAttribute('type') !== 'checkbox')) {
      // Unknown elements keep their text (as text), never their markup.
      if (['script', 'style', 'template', 'iframe', 'object', 'embed', 'svg', 'math', 'noscript'].includes(tag)) child.remove();
      else child.replaceWith(...clean(child).childNodes);
      continue;
    }
    for (const attr of [...child.attributes]) {
      const name = attr.name.toLowerCase();
      if (!ATTRIBUTES.has(name) || (name === 'href' && !safeHref(attr.value))) child.removeAttribute(attr.name);
    }
    clean(child);
  }
  return node;
}

// A fragment holding the safe part of `html`.
export function sanitizedFragment(html) {
  const doc = new DOMParser().parseFromString(`<body>${String(html ?? '')}</body>`, 'text/html');
  const body = clean(doc.body);
  const frag = document.createDocumentFragment();
  for (const n of [...body.childNodes]) frag.appendChild(document.importNode(n, true));
  return frag;
}
