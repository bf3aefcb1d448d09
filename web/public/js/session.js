// The folder's IDE session, which keeps the open tabs and the active file on the
// coordinator so a reload restores them. The chat panel shares the same session record
// (mode, provider, model, messages). When this coordinator has no session store the
// feature switches itself off quietly for the life of the page.
import * as api from './api.js';
import { debounce } from './dom.js';
import { openFile } from './files.js';
import { prefs } from './prefs.js';
import { state, on, emit } from './state.js';

let available = true;
let current = null; // the loaded Session record
let restoring = false;

export const currentSession = () => current;

const persist = debounce(async () => {
  if (!current || !available) return;
  const body = {
    id: current.id,
    mode: current.mode || 'ask',
    active_path: state.activePath,
    open_tabs: [...state.tabs],
    provider: current.provider ?? '',
    model: current.model ?? '',
  };
  try {
    await api.sessions.update(current.id, body);
  } catch (err) {
    console.warn('session save failed:', err.message);
  }
}, 400);

export const scheduleSessionSave = () => {
  if (!restoring) persist();
};

export function forgetSession() {
  persist.cancel();
  current = null;
}

// Loads the most recent session of the open folder, or creates the first one, and opens
// its tabs.
export async function loadFolderSession(root) {
  forgetSession();
  if (!available) return;
  let sessions;
  try {
    sessions = api.list(await api.sessions.list(root));
  } catch (err) {
    if (api.isMissingRoute(err) || err.status === 503) available = false;
    else console.warn('sessions unavailable:', err.message);
    return;
  }
  if (state.workspace.root !== root) return;
  try {
    if (sessions.length) {
      const res = await api.sessions.load(sessions[0].id);
      current = res?.session ?? sessions[0];
      current.messages = api.list(res?.messages);
    } else {
      current = await api.sessions.create({
        workspace_root: root,
        title: 'Chat',
        mode: 'ask',
        provider: prefs.default_provider ?? '',
        model: prefs.default_model ?? '',
      });
      current.messages = [];
    }
  } catch (err) {
    console.warn('session load failed:', err.message);
    return;
  }
  if (state.workspace.root !== root) return;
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
  emit('session', current);
}

export function initSession() {
  on('tabs', scheduleSessionSave);
  on('active', scheduleSessionSave);
}
