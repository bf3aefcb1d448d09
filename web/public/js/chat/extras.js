// What a folder adds to the chat: saved skills and workspace-defined commands (both as
// palette entries that fill the chat input), mention resolution, and the search across
// the folder's chat history.
import * as api from '../api.js';
import { h } from '../dom.js';
import { toast } from '../dialogs.js';
import { addCommandSource } from '../commands.js';
import { pickFromList } from '../palette.js';
import { state, folderOpen } from '../state.js';
import { switchSession } from '../session.js';
import { escapeHTML } from '../dom.js';
import { fillTemplate, parseCustomCommands } from './logic.js';
import { filesInFolder, mentionsToResolve } from './mentions.js';

let skills = [];
let customCommands = [];
let fillInput = () => {};

export async function loadFolderExtras() {
  skills = [];
  customCommands = [];
  if (!folderOpen()) return;
  const root = state.workspace.root;
  const [s, c] = await Promise.all([
    api.skills.list().catch(() => []),
    api.workspace.readOptional('.kilnworth/commands.json').catch(() => null),
  ]);
  if (state.workspace.root !== root) return;
  skills = api.list(s);
  customCommands = parseCustomCommands(c?.content);
}

export async function reloadSkills() {
  skills = api.list(await api.skills.list().catch(() => []));
}

function selectionText() {
  const editor = state.editor;
  const sel = editor?.getSelection();
  return sel && !sel.isEmpty() ? editor.getModel().getValueInRange(sel) : '';
}

export function initExtras(fill) {
  fillInput = fill;
  addCommandSource(() => [
    ...skills.map((s) => ({
      id: `skill.${s.slug}`,
      label: `Skill: ${s.name}`,
      detail: s.description || '',
      run: () => {
        fillInput(s.template || s.description || '');
        toast('Review the skill in the chat input, then send it.');
      },
    })),
    ...customCommands.map((c) => ({
      id: `custom.${c.id}`,
      label: `Custom: ${c.label}`,
      run: () => {
        fillInput(fillTemplate(c.template, { file: state.activePath, selection: selectionText() }));
        toast('Review the command in the chat input, then send it.');
      },
    })),
  ]);
}

// One context block per resolved mention; a failure adds nothing.
export async function resolveMentions(text) {
  const want = mentionsToResolve(text);
  const blocks = [];
  const memory = async (label, q, k) => {
    try {
      const res = await api.inference.memorySearch(q, k);
      const hits = api.list(res?.results).map((r) => r.text).filter(Boolean);
      if (hits.length) blocks.push(`${label} (${q}):\n${hits.join('\n\n')}`);
    } catch {
      // mention resolution is an enhancement
    }
  };
  const jobs = [];
  if (want.codebase) jobs.push(memory('@codebase', want.query, 5));
  for (const sym of want.symbols) jobs.push(memory(`@symbol:${sym}`, sym, 3));
  for (const folder of want.folders) {
    const files = filesInFolder(state.files, folder);
    if (files.length) blocks.push(`@folder:${folder} (${folder}):\n${files.join('\n')}`);
  }
  await Promise.all(jobs);
  return blocks;
}

// History search: a query runs 200 ms after typing stops; an answer for a query that is
// no longer in the box is dropped.
export async function searchHistory() {
  if (!folderOpen()) return toast('Open a folder first.', { kind: 'warn' });
  let timer = null;
  let latest = '';
  const root = state.workspace.root;
  const highlight = (snippet) => {
    const el = h('span', { class: 'snippet' });
    // Markers become highlights only after the text itself is escaped.
    el.innerHTML = escapeHTML(snippet).replace(/\*\*(.*?)\*\*/g, '<mark>$1</mark>');
    return el;
  };
  const choice = await pickFromList({
    placeholder: 'Search chat history across sessions',
    items: [],
    emptyText: 'Type to search the chats of this folder',
    source: (query, show) => {
      clearTimeout(timer);
      latest = query;
      if (!query.trim()) return show([]);
      timer = setTimeout(async () => {
        let res;
        try {
          res = await api.sessions.search(root, query);
        } catch (err) {
          if (latest === query) show([], `Search failed: ${err.message}`);
          return;
        }
        if (latest !== query) return;
        show(
          api.list(res?.hits).map((hit) => ({
            label: hit.session_title || 'Chat',
            hint: hit.role === 'user' ? 'you' : 'assistant',
            detailNode: highlight(hit.snippet ?? ''),
            sessionId: hit.session_id,
          })),
        );
      }, 200);
      return undefined;
    },
  });
  if (choice?.sessionId) await switchSession(choice.sessionId);
  return undefined;
}
