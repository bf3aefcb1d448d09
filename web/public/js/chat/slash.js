// Slash commands typed into the chat input, and the transcript export.
import * as api from '../api.js';
import { h } from '../dom.js';
import { confirmDialog, promptDialog, toast, toastError } from '../dialogs.js';
import { folderOpen } from '../state.js';
import { currentSession, flushSessionSave, newSession } from '../session.js';
import { SLASH_COMMANDS, parseSlash, transcript } from './logic.js';
import { addMessage, allMessages, clearMessages, plainMessages, replaceOlderMessages, storedCount, truncateMessages } from './messages.js';

const note = (...children) => addMessage('bot', h('div', { class: 'chat-card card-note' }, ...children), { transient: true });

// `panel` offers: send(text), selectModel(name), mode(), busy().
export async function runSlash(text, panel) {
  const { name, arg } = parseSlash(text);
  switch (name) {
    case 'new':
      return newChat(panel);
    case 'clear':
      return clearChat();
    case 'retry':
    case 'undo':
      return retryOrUndo(name, panel);
    case 'model':
      if (!arg) return note('Usage: /model <name>');
      return panel.selectModel(arg) ? note(`Model: ${arg}`) : note(`No model matches “${arg}”.`);
    case 'usage':
      return usage();
    case 'compress':
      return compress(panel);
    case 'export':
      return exportTranscript();
    case 'help':
      return note(h('div', { class: 'card-title' }, 'Commands'), h('ul', {}, SLASH_COMMANDS.map(([c, d]) => h('li', {}, h('code', {}, c), ` — ${d}`))));
    default:
      return note(`Unknown command /${name} — try /help.`);
  }
}

export async function newChat(panel) {
  if (!folderOpen()) return toast('Open a folder first.', { kind: 'warn' });
  panel.leave();
  try {
    await newSession(panel.mode());
  } catch (err) {
    toastError('Could not start a new chat: ', err);
  }
  return undefined;
}

export async function clearChat() {
  if (!allMessages().length) return undefined;
  const ok = await confirmDialog({ title: 'Clear this chat?', message: 'All messages of this chat are removed.', okLabel: 'Clear', danger: true });
  if (ok) clearMessages();
  return undefined;
}

const lastUserIndex = () => allMessages().findLastIndex((m) => m.role === 'user');

function retryOrUndo(name, panel) {
  if (panel.busy()) return note('Wait for the running answer to finish first.');
  const i = lastUserIndex();
  if (i < 0) return note('There is no question to ' + (name === 'retry' ? 'retry.' : 'undo.'));
  const text = allMessages()[i].el.querySelector('.chat-text')?.textContent ?? '';
  truncateMessages(i);
  if (name === 'retry') panel.send(text);
  return undefined;
}

async function usage() {
  const s = currentSession();
  if (!s) return note('Usage needs a saved chat session (open a folder).');
  await flushSessionSave();
  try {
    const u = await api.sessions.usage(s.id);
    const share = u.budget_tokens ? ` (${Math.round((100 * u.estimated_tokens) / u.budget_tokens)}% of the ${u.budget_tokens.toLocaleString('en-US')}-token budget)` : '';
    return note(
      h('div', { class: 'card-title' }, 'Token usage'),
      `${u.message_count} messages, about ${Number(u.estimated_tokens).toLocaleString('en-US')} tokens${share}.`,
      u.compaction_on ? null : h('div', { class: 'muted' }, 'Compaction is off on this coordinator, so long chats are not shrunk automatically.'),
    );
  } catch (err) {
    return toastError('Could not read usage: ', err);
  }
}

async function compress(panel) {
  const s = currentSession();
  if (!s) return note('Compressing needs a saved chat session (open a folder).');
  await flushSessionSave();
  let res;
  try {
    res = await api.sessions.compact(s.id, panel.model());
  } catch (err) {
    return toastError('Could not compress: ', err);
  }
  const stored = storedCount();
  const keep = Number(res?.recent_kept ?? 0);
  if (res?.strategy !== 'hybrid' || !res.summary || stored <= keep) return note('Nothing needs compressing yet.');
  const card = h(
    'div',
    { class: 'chat-card card-summary' },
    h('div', { class: 'card-title' }, `Summary of ${stored - keep} earlier messages`),
    h('div', { class: 'chat-text' }, res.summary),
    h('div', { class: 'chat-footer' }, `${res.original_tokens} → ${res.compacted_tokens} tokens`),
  );
  replaceOlderMessages(keep, card);
  await flushSessionSave();
  return undefined;
}

export async function exportTranscript() {
  if (!folderOpen()) return toast('Open a folder to export the chat into it.', { kind: 'warn' });
  const messages = plainMessages();
  if (!messages.length) return toast('This chat is empty.', { kind: 'warn' });
  const path = (await promptDialog({ title: 'Export Transcript', message: 'Workspace path to write to', value: `.kilnworth/chat-export-${Date.now()}.md`, okLabel: 'Export' }))?.trim();
  if (!path) return undefined;
  try {
    await api.workspace.write(path, transcript(messages));
    toast(`Exported the chat to ${path}`, { kind: 'success' });
  } catch (err) {
    toastError('Could not export: ', err);
  }
  return undefined;
}
