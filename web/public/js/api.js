// The coordinator's HTTP API as the page uses it. Every failure becomes an ApiError whose
// message is the server's own text (a plain-text body, or the `error` field of a JSON one),
// so toasts can show exactly what the server said. A 401 means the coordinator wants its
// key: the page asks for it once and sends the request again.
import { signIn } from './login.js';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

async function errorText(res) {
  let text = '';
  try {
    text = (await res.text()).trim();
  } catch {
    // the body could not be read; fall back to the status line
  }
  if (text.startsWith('{')) {
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed.error === 'string') return parsed.error;
      // The OpenAI-compatible routes answer OpenAI's error object.
      if (parsed && typeof parsed.error?.message === 'string') return parsed.error.message;
    } catch {
      // not JSON after all: keep the text
    }
  }
  return text || `${res.status} ${res.statusText}`.trim();
}

export async function request(method, path, { query, body, signal } = {}) {
  let url = path;
  if (query) {
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) params.set(k, String(v));
    const qs = params.toString();
    if (qs) url += `?${qs}`;
  }
  const init = { method, signal, cache: 'no-store', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
    if (res.status === 401) {
      await signIn();
      res = await fetch(url, init);
    }
  } catch (err) {
    if (err.name === 'AbortError') throw err;
    throw new ApiError(0, `Coordinator unreachable: ${err.message}`);
  }
  if (!res.ok) throw new ApiError(res.status, await errorText(res));
  if (res.status === 204) return null;
  const text = await res.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export const get = (path, query, opts) => request('GET', path, { ...opts, query });
export const post = (path, body = {}, opts) => request('POST', path, { ...opts, body });
export const put = (path, body, opts) => request('PUT', path, { ...opts, body });
export const patch = (path, body, opts) => request('PATCH', path, { ...opts, body });
export const del = (path, opts) => request('DELETE', path, opts);

// A route that this coordinator does not serve: an unknown GET path answers 404 from the
// page handler, an unknown path under another method 405.
export const isMissingRoute = (err) => err instanceof ApiError && (err.status === 404 || err.status === 405);

// Lists on the wire may be JSON null; the page treats that as empty.
export const list = (value) => (Array.isArray(value) ? value : []);

export const workspace = {
  info: () => get('/api/workspace/info'),
  recent: () => get('/api/workspace/recent'),
  open: (path, trust) => post('/api/workspace/root', { path, trust }),
  close: () => post('/api/workspace/close'),
  trust: (path, trust) => post('/api/workspace/trust', { path, trust }),
  tree: (path) => get('/api/workspace/tree', { path }),
  files: () => get('/api/workspace/files'),
  read: (path) => get('/api/workspace/file', { path }),
  // null content when the file is not there
  readOptional: (path) => get('/api/workspace/file', { path, optional: '1' }),
  mtime: (path) => get('/api/workspace/file/mtime', { path }),
  write: (path, content) => put('/api/workspace/file', { path, content }),
  create: (path, isDir) => post('/api/workspace/create', { path, is_dir: isDir }),
  rename: (from, to) => post('/api/workspace/rename', { from, to }),
  remove: (path) => post('/api/workspace/delete', { path }),
  index: () => post('/api/workspace/index'),
  search: (q, { glob, exclude, caseSensitive, limit } = {}) =>
    get('/api/workspace/search', { q, glob, exclude, case_sensitive: caseSensitive ? 'true' : undefined, limit }),
  replace: (apply, body) => post(`/api/workspace/replace/${apply ? 'apply' : 'preview'}`, body),
};

// Folder names for the folder picker (no files, no contents).
export const folders = (path, hidden) => get('/api/folders', { path, hidden: hidden ? 'true' : undefined });

export const prefs = {
  get: () => get('/api/ui/prefs'),
  put: (ui) => put('/api/ui/prefs', ui),
};

export const git = {
  status: () => get('/api/git/status'),
  diff: (path, staged) => get('/api/git/diff', { path, staged: staged ? '1' : '0' }),
  stage: (paths) => post('/api/git/stage', { paths }),
  unstage: (paths) => post('/api/git/unstage', { paths }),
  discard: (paths) => post('/api/git/discard', { paths }),
  show: (path, from) => get('/api/git/show', { path, from }),
  commit: (message) => post('/api/git/commit', { message }),
  branches: () => get('/api/git/branches'),
  switchTo: (branch) => post('/api/git/switch', { branch }),
  createBranch: (branch) => post('/api/git/branch', { branch }),
};

export const terminal = {
  start: (shell, { cols, rows } = {}) => post('/api/terminal/start', { shell, cols, rows }),
  kill: (id) => post(`/api/terminal/${encodeURIComponent(id)}/kill`),
};

export const system = {
  stats: () => get('/api/system/stats'),
  cluster: () => get('/api/cluster/status'),
};

export const sessions = {
  list: (workspaceRoot) => get('/api/sessions', { workspace: workspaceRoot }),
  create: (session) => post('/api/sessions', session),
  load: (id) => get(`/api/sessions/${encodeURIComponent(id)}`),
  update: (id, session) => patch(`/api/sessions/${encodeURIComponent(id)}`, session),
  saveMessages: (id, messages) => put(`/api/sessions/${encodeURIComponent(id)}/messages`, { messages }),
  remove: (id) => del(`/api/sessions/${encodeURIComponent(id)}`),
  search: (workspaceRoot, q, opts) => get('/api/sessions/search', { workspace: workspaceRoot, q }, opts),
  usage: (id) => get(`/api/sessions/${encodeURIComponent(id)}/usage`),
  compact: (id, model) => post(`/api/sessions/${encodeURIComponent(id)}/compact`, { model }),
};

export const agent = {
  applyEdits: (edits) => post('/api/agent/apply-edits', { edits }),
};

export const skills = {
  list: () => get('/api/skills'),
  save: (skill) => post('/api/skills', skill),
};

export const inference = {
  providers: () => get('/api/providers'),
  models: () => get('/v1/models'),
  complete: (body, opts) => post('/v1/code/completions', body, opts),
  memorySearch: (q, k) => get('/api/memory/search', { q, k }),
};
