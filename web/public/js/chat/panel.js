// The chat and agent panel: session tabs, the message list, the input with its queue and
// Stop button, the mode buttons and the provider and model selectors in the top bar.
import * as api from '../api.js';
import { registerActions } from '../commands.js';
import { h } from '../dom.js';
import { confirmDialog, toast, toastError } from '../dialogs.js';
import * as files from '../files.js';
import { copyText } from '../host.js';
import { prefs, setPref } from '../prefs.js';
import { currentSession, deleteSession, scheduleSessionSave, sessions, setMessageSource, switchSession } from '../session.js';
import { state, on } from '../state.js';
import { acceptAll, acceptEdit, continuation, continuationTask, editIndexOf, rejectAll, rejectEdit, renderPendingBar, review, runAgent, saveRunAsSkill, setStatus, viewDiff } from './agent.js';
import { runAsk } from './ask.js';
import { initEditDiff } from './edit_diff.js';
import { initExtras, loadFolderExtras, resolveMentions, searchHistory } from './extras.js';
import { chatTitle, editorExcerpt, joinContext } from './logic.js';
import { attachMentionPicker } from './mention_picker.js';
import { addUserMessage, initMessages, listElement, setMessages, setScrollTop, storedMessages, scrollToEnd } from './messages.js';
import { clearChat, exportTranscript, newChat, runSlash } from './slash.js';

const MODES = [
  ['ask', 'Ask', 'Ask about your code…  (/ for commands, @ to mention)'],
  ['agent', 'Agent', 'Describe a change for the agent to make…'],
  ['plan', 'Plan', 'Describe a change; the agent researches first and proposes edits…'],
  ['debug', 'Debug', 'Describe the bug: symptom, error, how to reproduce…'],
];

let mode = 'ask';
const queue = [];
let running = null; // AbortController of the answer in progress
const scrollPositions = new Map();
let ui = {};

const el = (id) => document.getElementById(id);

function setMode(next, { save = true } = {}) {
  if (!MODES.some(([m]) => m === next)) next = 'ask';
  mode = next;
  queue.length = 0;
  for (const b of ui.modeButtons) b.classList.toggle('active', b.dataset.mode === mode);
  ui.input.placeholder = MODES.find(([m]) => m === mode)[2];
  const s = currentSession();
  if (s && save && s.mode !== mode) {
    s.mode = mode;
    scheduleSessionSave();
  }
}

// Provider selector: local, every remote (the default marked), hybrid.
async function loadProviders() {
  let res = null;
  try {
    res = await api.inference.providers();
  } catch (err) {
    console.warn('providers unavailable:', err.message);
  }
  const before = ui.provider.value;
  const remotes = api.list(res?.remotes);
  ui.provider.replaceChildren(
    h('option', { value: '' }, 'local (auto)'),
    ...remotes.map((r) => h('option', { value: r }, r === res?.remote_default ? `${r} (default)` : r)),
    h('option', { value: 'hybrid' }, 'hybrid (local + remote)'),
  );
  const wanted = before || currentSession()?.provider || prefs.default_provider || '';
  if ([...ui.provider.options].some((o) => o.value === wanted)) ui.provider.value = wanted;
  else {
    if (wanted) toast(`Provider “${wanted}” is no longer available; using local.`, { kind: 'warn' });
    ui.provider.value = '';
  }
}

async function loadModels() {
  let res = null;
  try {
    res = await api.inference.models();
  } catch (err) {
    console.warn('models unavailable:', err.message);
  }
  const before = ui.model.value;
  ui.model.replaceChildren(h('option', { value: '' }, 'auto'), ...api.list(res?.data).map((m) => h('option', { value: m.id }, m.id)));
  setSelect(ui.model, before || currentSession()?.model || prefs.default_model || '');
}

function setSelect(select, value) {
  if (value && ![...select.options].some((o) => o.value === value)) select.appendChild(h('option', { value }, value));
  select.value = value ?? '';
}

export function selectModel(name) {
  const n = name.toLowerCase();
  const opt = [...ui.model.options].find((o) => o.value.toLowerCase() === n) ?? [...ui.model.options].find((o) => o.value && o.textContent.toLowerCase().includes(n));
  if (!opt) return false;
  ui.model.value = opt.value;
  ui.model.dispatchEvent(new Event('change'));
  return true;
}

// "File: path" and 40 lines either side of the cursor; empty with no file open.
function currentExcerpt() {
  const model = state.editor?.getModel();
  if (!state.activePath || !model) return '';
  return editorExcerpt(state.activePath, model.getLinesContent(), state.editor.getPosition()?.lineNumber ?? 1);
}

function setRunning(controller) {
  running = controller;
  ui.stop.hidden = !controller;
  ui.root.classList.toggle('busy', Boolean(controller));
}

// A chat still called by the default name takes its first question as its title.
function nameSessionAfter(question) {
  const s = currentSession();
  if (!s || (s.title && s.title !== 'Chat')) return;
  const title = chatTitle(question);
  if (!title) return;
  s.title = title;
  const listed = sessions().find((x) => x.id === s.id);
  if (listed) listed.title = title;
  renderSessionTabs();
  scheduleSessionSave();
}

async function processQueue() {
  while (queue.length && !running) {
    const item = queue.shift();
    const controller = new AbortController();
    setRunning(controller);
    addUserMessage(item.shown ?? item.text);
    nameSessionAfter(item.shown ?? item.text);
    try {
      const run = item.mode === 'ask' ? runAsk : runAgent;
      await run({ ...item, signal: controller.signal });
    } catch (err) {
      console.error('chat run failed', err);
    } finally {
      if (running === controller) setRunning(null);
    }
    if (queue.length) await new Promise((r) => setTimeout(r, 100));
  }
}

export async function sendMessage(raw, { modeOverride, provider, model, shown } = {}) {
  const text = String(raw ?? '').trim();
  if (!text) return;
  if (text.startsWith('/')) {
    await runSlash(text, panelApi);
    return;
  }
  const blocks = /@(codebase|folder:|symbol:)/.test(text) ? await resolveMentions(text) : [];
  queue.push({
    text,
    shown,
    context: joinContext([currentExcerpt(), ...blocks]),
    provider: provider ?? ui.provider.value,
    model: model ?? ui.model.value,
    mode: modeOverride ?? mode,
  });
  processQueue();
}

// Leaving the conversation (another session, a new chat, another folder) ends what runs.
function leave() {
  queue.length = 0;
  running?.abort();
  setRunning(null);
  setStatus('');
}

const panelApi = {
  send: (text) => sendMessage(text),
  selectModel,
  mode: () => mode,
  model: () => ui.model.value,
  busy: () => Boolean(running),
  leave,
};

function fillInput(text) {
  ui.input.value = text;
  ui.input.focus();
  ui.input.dispatchEvent(new Event('input'));
}

function renderSessionTabs() {
  const list = sessions();
  const current = currentSession();
  ui.tabs.replaceChildren(
    ...list.map((s) =>
      h(
        'div',
        { class: `chat-tab ${s.id === current?.id ? 'active' : ''}`, title: s.title || 'Chat', onclick: () => openSession(s.id) },
        h('span', { class: 'chat-tab-name' }, s.title || 'Chat'),
        h('button', { class: 'icon-btn chat-tab-close', 'aria-label': 'Delete chat', title: 'Delete chat', onclick: (e) => (e.stopPropagation(), removeSession(s.id)) }, '×'),
      ),
    ),
    h('button', { class: 'btn btn-small chat-new', onclick: () => newChat(panelApi) }, '+ New Chat'),
  );
}

async function openSession(id) {
  if (currentSession()?.id === id) return;
  leave();
  try {
    await switchSession(id);
  } catch (err) {
    toastError('Could not open that chat: ', err);
  }
}

async function removeSession(id) {
  const ok = await confirmDialog({ title: 'Delete chat', message: 'Delete this chat? This cannot be undone.', okLabel: 'Delete', danger: true });
  if (!ok) return;
  if (currentSession()?.id === id) leave();
  try {
    await deleteSession(id);
  } catch (err) {
    toastError('Could not delete the chat: ', err);
  }
}

let shownSessionId = null;
function showSession(session) {
  if (shownSessionId) scrollPositions.set(shownSessionId, listElement().scrollTop);
  leave();
  review.clear();
  renderPendingBar();
  shownSessionId = session?.id ?? null;
  setMessages(session?.messages ?? []);
  setMode(session?.mode || 'ask', { save: false });
  // A provider that is gone falls back to local; loadProviders still tries the saved one
  // when its list arrives later.
  const provider = session?.provider || prefs.default_provider || '';
  ui.provider.value = [...ui.provider.options].some((o) => o.value === provider) ? provider : '';
  setSelect(ui.model, session?.model || prefs.default_model || '');
  setScrollTop(scrollPositions.get(shownSessionId));
  renderSessionTabs();
}

async function onMessageAction(e) {
  const button = e.target.closest('button[data-action]');
  if (!button) return;
  const { action } = button.dataset;
  const index = editIndexOf(button.dataset.edit);
  const code = () => button.closest('.code-actions')?.nextElementSibling?.textContent ?? '';
  switch (action) {
    case 'copy-code':
      await copyText(code());
      toast('Copied.', { duration: 1500 });
      break;
    case 'insert-code': {
      const editor = state.editor;
      if (!editor || !state.activePath) return toast('Open a file first.', { kind: 'warn' });
      editor.executeEdits('chat', [{ range: editor.getSelection(), text: code(), forceMoveMarkers: true }]);
      editor.focus();
      break;
    }
    case 'apply-code': {
      const path = state.activePath;
      if (!path || !state.editor) return toast('Open a file first.', { kind: 'warn' });
      const ok = await confirmDialog({ title: 'Apply to file?', message: `Replace the whole of ${path} with this code block and save it?`, okLabel: 'Apply', danger: true });
      if (!ok) return undefined;
      const model = state.editor.getModel();
      model.pushEditOperations([], [{ range: model.getFullModelRange(), text: code() }], () => null);
      await files.saveFile(path);
      break;
    }
    case 'view-diff':
      return viewDiff(index);
    case 'accept-edit':
      return acceptEdit(index);
    case 'reject-edit':
      return rejectEdit(index);
    case 'continue': {
      const c = continuation(button.dataset.cont);
      if (!c) return toast('This run can no longer be continued (the page was reloaded).', { kind: 'warn' });
      if (running) return toast('Wait for the running answer to finish first.', { kind: 'warn' });
      return sendMessage(continuationTask(c.task, c.summary), { modeOverride: c.mode, provider: c.provider, model: c.model, shown: `Continue: ${c.task}` });
    }
    case 'save-skill':
      await saveRunAsSkill(button.dataset.cont);
      break;
    default:
      break;
  }
  return undefined;
}

function buildPanel() {
  const root = el('chat-root');
  const tabs = h('div', { id: 'chat-tabs', class: 'chat-tabs' });
  const list = h('div', { id: 'chat-messages', class: 'chat-messages', 'aria-live': 'polite' });
  const jump = h('button', { id: 'chat-jump', class: 'btn btn-small chat-jump', hidden: true, title: 'Follow the answer again' }, '↓ Jump to latest');
  const status = h('div', { id: 'chat-status', class: 'chat-status pill', hidden: true });
  const pending = h(
    'div',
    { id: 'chat-pending', class: 'chat-pending', hidden: true },
    h('span', { class: 'pending-count' }),
    h('button', { class: 'btn btn-small btn-primary', onclick: acceptAll }, 'Accept All'),
    h('button', { class: 'btn btn-small', onclick: rejectAll }, 'Reject All'),
  );
  const input = h('textarea', { id: 'chat-input', class: 'input chat-input', rows: '3', spellcheck: 'false', 'aria-label': 'Message' });
  const send = h('button', { id: 'chat-send', class: 'btn btn-primary btn-small' }, 'Send');
  const stop = h('button', { id: 'chat-stop', class: 'btn btn-danger btn-small', hidden: true }, 'Stop');
  const inputArea = h('div', { class: 'chat-input-area' }, input, h('div', { class: 'chat-input-actions' }, stop, send));
  root.replaceChildren(tabs, h('div', { class: 'chat-scroll' }, list, jump), status, pending, inputArea);

  const modeButtons = MODES.map(([m, label]) => h('button', { class: 'mode-btn', 'data-mode': m, onclick: () => setMode(m) }, label));
  const provider = h('select', { id: 'chat-provider', class: 'select', title: 'Provider', 'aria-label': 'Provider' });
  const model = h('select', { id: 'chat-model', class: 'select', title: 'Model', 'aria-label': 'Model' });
  el('topbar-chat').replaceChildren(h('div', { class: 'mode-buttons', role: 'group', 'aria-label': 'Chat mode' }, modeButtons), provider, model);
  ui = { root, tabs, list, jump, input, send, stop, modeButtons, provider, model };

  const pickerKey = attachMentionPicker(input, inputArea);
  input.addEventListener('keydown', (e) => {
    if (pickerKey(e)) return;
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      const text = input.value;
      input.value = '';
      sendMessage(text);
    }
  });
  send.addEventListener('click', () => {
    const text = input.value;
    input.value = '';
    sendMessage(text);
  });
  stop.addEventListener('click', () => running?.abort());
  list.addEventListener('click', (e) => {
    onMessageAction(e).catch((err) => toastError('Chat action failed: ', err));
  });
  const remember = (key) => () => {
    const s = currentSession();
    if (s && s[key] !== ui[key].value) {
      s[key] = ui[key].value;
      scheduleSessionSave();
    }
  };
  provider.addEventListener('change', remember('provider'));
  model.addEventListener('change', remember('model'));
}

export function initChat() {
  buildPanel();
  initMessages(ui.list, scheduleSessionSave, ui.jump);
  setMessageSource(storedMessages);
  initEditDiff();
  initExtras(fillInput);
  setMode('ask', { save: false });
  setMessages([]);
  renderSessionTabs();
  on('session', showSession);
  on('sessions', renderSessionTabs);
  on('folder-loaded', () => loadFolderExtras());
  on('workspace-reset', () => {
    leave();
    review.clear();
    renderPendingBar();
    shownSessionId = null;
    setMessages([]);
    renderSessionTabs();
  });
  on('providers-changed', loadProviders);
  loadProviders();
  loadModels();
  registerActions({
    'chat.clear': clearChat,
    'chat.help': () => runSlash('/help', panelApi),
    'chat.usage': () => runSlash('/usage', panelApi),
    'chat.compress': () => runSlash('/compress', panelApi),
    'chat.export': exportTranscript,
    'chat.searchHistory': searchHistory,
    'chat.modeAsk': () => setMode('ask'),
    'chat.modeAgent': () => setMode('agent'),
    'chat.modePlan': () => setMode('plan'),
    'chat.modeDebug': () => setMode('debug'),
    'settings.setDefaultModel': () => {
      setPref('default_provider', ui.provider.value);
      setPref('default_model', ui.model.value);
      toast(`Default for new chats: ${ui.provider.selectedOptions[0]?.textContent ?? 'local'} / ${ui.model.value || 'auto'}`, { kind: 'success' });
    },
  });
  scrollToEnd(true);
}

