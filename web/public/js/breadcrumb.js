// The breadcrumb over the editor: the active file's path, then the innermost document
// symbol around the cursor (its container first when it has one).
import { h, $ } from './dom.js';
import { state, on } from './state.js';

export function innermostSymbol(symbols, line0) {
  let best = null;
  for (const s of symbols) {
    if (s.line > line0 || s.end_line < line0) continue;
    const span = s.end_line - s.line;
    if (!best || span <= best.end_line - best.line) best = s;
  }
  return best;
}

function render() {
  const el = $('#breadcrumb');
  if (!state.activePath) return el.replaceChildren();
  const parts = state.activePath.split('/');
  const children = [];
  parts.forEach((part, i) => {
    if (i) children.push(h('span', { class: 'sep' }, '›'));
    children.push(h('span', { class: 'crumb' }, part));
  });
  const line0 = (state.editor?.getPosition()?.lineNumber ?? 1) - 1;
  const symbol = innermostSymbol(state.symbols, line0);
  if (symbol) {
    children.push(h('span', { class: 'sep' }, '›'));
    children.push(h('span', { class: 'crumb symbol' }, symbol.container_name ? `${symbol.container_name} › ${symbol.name}` : symbol.name));
  }
  return el.replaceChildren(...children);
}

export function initBreadcrumb() {
  on('active', render);
  on('cursor', render);
  on('symbols', render);
}
