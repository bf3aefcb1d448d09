// The coordinator's language-server endpoints. Positions are 0-based lines and UTF-16
// characters on the wire. A coordinator built without these endpoints switches the Go
// language features off for the life of the page; every other failure is silent (the
// endpoints themselves answer failures as an `error` field next to a neutral answer).
import * as api from '../api.js';

let available = null;

// True when the coordinator serves the language-server endpoints.
export async function probe() {
  if (available !== null) return available;
  try {
    await api.get('/api/lsp/status');
    available = true;
  } catch (err) {
    available = !api.isMissingRoute(err);
  }
  return available;
}

export const isAvailable = () => available === true;

const post = (path, body) => api.post(`/api/lsp/${path}`, body);
const at = (path, pos, extra = {}) => ({ path, line: pos.line, character: pos.character, ...extra });

export const lsp = {
  status: () => api.get('/api/lsp/status'),
  open: (path, text) => post('open', { path, text }),
  change: (path, text) => post('change', { path, text }),
  diagnostics: () => api.get('/api/lsp/diagnostics'),
  hover: (path, pos) => post('hover', at(path, pos)),
  definition: (path, pos) => post('definition', at(path, pos)),
  declaration: (path, pos) => post('declaration', at(path, pos)),
  typeDefinition: (path, pos) => post('type-definition', at(path, pos)),
  references: (path, pos, includeDeclaration = true) => post('references', at(path, pos, { include_declaration: includeDeclaration })),
  renamePreview: (path, pos, newName) => post('rename/preview', at(path, pos, { new_name: newName })),
  renameApply: (path, pos, newName) => post('rename/apply', at(path, pos, { new_name: newName })),
  symbols: (path) => api.get('/api/lsp/symbols', { path }),
  codeActions: (body) => post('code-actions', body),
  organizeImports: (path) => post('organize-imports', { path }),
  format: (path) => post('format', { path }),
};
