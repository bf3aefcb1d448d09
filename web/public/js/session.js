// The folder's IDE sessions. A session keeps the open tabs and the active file on the
// coordinator so a reload restores them, and the chat panel's mode, provider, model and
// messages. When this coordinator has no session store the feature switches itself off
// quietly for the life of the page.
import * as api from './api.js';
import { debounce } from './dom.js';
import { openFile } from './files.js';
import { prefs } from './prefs.js';
import { state, on, emit } from './state.js';

let available = true;
let current = null; // the loaded Session record, with `messages` as loaded
let sessionList = [];
let restoring = false;
let messageSource = null; // () => [{ role, html }] of the shown chat

export const currentSession = () => current;
export const sessions = () => sessionList;
export const sessionsAvailable = () => available;
export const setMessageSource = (fn) => {
  messageSource = fn;
};

function sessionBody(session) {
  return {
    id: session.id,
    // Sent along so the update, which replaces the record, keeps the chat's name.
    title: session.title || 'Chat',
    mode: session.mode || 'ask',
    active_path: state.activePath,
    open_tabs: [...state.tabs],
    provider: session.provider ?? '',
    model: session.model ?? '',
  };
}

// Saves the session record, then its messages; a failure is only logged.
async function save(session) {
  if (!session || !available) return;
  try {
    await api.sessions.update(session.id, sessionBody(session));
    if (messageSource && session === current) await api.sessions.saveMessages(session.id, messageSource());
  } catch (err) {
    console.warn('session save failed:', err.message);
  }
}

const persist = debounce(() => save(current), 400);

export const scheduleSessionSave = () => {
  if (!restoring && current) persist();
};

// Runs a pending save at once (before the shown session changes).
export async function flushSessionSave() {
  if (!persist.pending()) return;
  persist.cancel();
  await save(current);
}

export function forgetSession() {
  persist.cancel();
  current = null;
  sessionList = [];
  emit('sessions', sessionList);
}

function markUnavailable(err) {
  if (api.isMissingRoute(err) || err.status === 503) available = false;
  else console.warn('sessions unavailable:', err.message);
}

export async function refreshSessions(root = state.workspace.root) {
  if (!available || !root) return sessionList;
  try {
    const list = api.list(await api.sessions.list(root));
    if (state.workspace.root === root) sessionList = list;
  } catch (err) {
    markUnavailable(err);
  }
  emit('sessions', sessionList);
  return sessionList;
}

export async function createSession(mode = 'ask') {
  const root = state.workspace.root;
  const created = await api.sessions.create({
    workspace_root: root,
    title: 'Chat',
    mode,
    provider: prefs.default_provider ?? '',
    model: prefs.default_model ?? '',
  });
  created.messages = [];
  await refreshSessions(root);
  return created;
}

async function show(session, { restoreTabs }) {
  current = session;
  if (restoreTabs) {
    restoring = true;
    try {
      const tabs = api.list(current.open_tabs).filter((p) => typeof p === 'string' && p);
      for (const p of tabs) if (!state.tabs.includes(p)) state.tabs.push(p);
      emit('tabs');
      const active = current.active_path && state.tabs.includes(current.active_path) ? current.active_path : state.tabs[state.tabs.length - 1];
      if (active) await openFile(active, { record: true, focus: false });
    } finally {
      restoring = false;
    }
  }
  emit('session', current);
}

async function fetchSession(id) {
  const res = await api.sessions.load(id);
  const session = res?.session ?? { id };
  session.messages = api.list(res?.messages);
  return session;
}

// Loads the most recent session of the open folder, or creates the first one, and opens
// its tabs.
export async function loadFolderSession(root) {
  forgetSession();
  if (!available) return;
  const list = await refreshSessions(root);
  if (!available || state.workspace.root !== root) return;
  let session;
  try {
    session = list.length ? await fetchSession(list[0].id) : await createSession();
  } catch (err) {
    console.warn('session load failed:', err.message);
    return;
  }
  if (state.workspace.root !== root) return;
  await show(session, { restoreTabs: true });
}

// Shows another session of the folder (its tabs join the open ones).
export async function switchSession(id) {
  if (current?.id === id) return;
  await flushSessionSave();
  const session = await fetchSession(id);
  await show(session, { restoreTabs: true });
  // Saving marks it the most recent, so a reload comes back to it.
  persist();
}

export async function newSession(mode) {
  await flushSessionSave();
  const session = await createSession(mode);
  await show(session, { restoreTabs: false });
}

// Deletes a session; when it was the shown one, the first remaining one (or a new one)
// takes its place.
export async function deleteSession(id) {
  await api.sessions.remove(id);
  const wasCurrent = current?.id === id;
  if (wasCurrent) {
    persist.cancel();
    current = null;
  }
  const list = await refreshSessions();
  if (!wasCurrent) return;
  const next = list.length ? await fetchSession(list[0].id) : await createSession();
  await show(next, { restoreTabs: false });
}

// A change made just before the page goes away (a reload within the 400 ms) still reaches
// the server: the requests outlive the page.
function saveOnPageHide() {
  if (!persist.pending() || !current || !available) return;
  persist.cancel();
  const send = (method, url, body) =>
    fetch(url, { method, keepalive: true, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).catch(() => {});
  const id = encodeURIComponent(current.id);
  send('PATCH', `/api/sessions/${id}`, sessionBody(current));
  if (messageSource) send('PUT', `/api/sessions/${id}/messages`, { messages: messageSource() });
}

export function initSession() {
  window.addEventListener('pagehide', saveOnPageHide);
  on('tabs', scheduleSessionSave);
  on('active', scheduleSessionSave);
}
