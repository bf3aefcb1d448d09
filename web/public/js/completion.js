// Inline completion in the editor: 400 ms after the last keystroke the text around the
// caret goes to the completion endpoint; the answer is offered once as ghost text at the
// caret (Tab accepts it, the editor's accept-word shortcut takes it word by word).
import * as api from './api.js';
import { $ } from './dom.js';
import { debounce } from './dom.js';
import { completionAllowed } from './chat/logic.js';
import { languageOf } from './languages.js';
import { prefs } from './prefs.js';
import { state, on } from './state.js';

let stored = null; // { text, model, version, offset }
let inflight = null;

const selectorValue = (id) => document.getElementById(id)?.value ?? '';

async function request() {
  const editor = state.editor;
  const model = editor?.getModel();
  const path = state.activePath;
  if (!model || !path) return;
  const language = languageOf(path);
  if (!completionAllowed({ path, language, disabledLangs: prefs.completion_disabled_langs ?? [], excludedPaths: prefs.completion_excluded_paths ?? [] })) return;
  const offset = model.getOffsetAt(editor.getPosition());
  const version = model.getVersionId();
  const text = model.getValue();
  inflight?.abort();
  const controller = new AbortController();
  inflight = controller;
  let res;
  try {
    res = await api.inference.complete(
      { path, language, prefix: text.slice(0, offset), suffix: text.slice(offset), provider: selectorValue('chat-provider'), model: selectorValue('chat-model'), max_tokens: 64 },
      { signal: controller.signal },
    );
  } catch {
    return; // completion is an enhancement: failures stay silent
  } finally {
    if (inflight === controller) inflight = null;
  }
  if (res?.mode) $('#completion-status').textContent = `completion: ${res.mode}`;
  // Only an answer for the text as it still is may be offered.
  if (!res?.completion || model.isDisposed() || model.getVersionId() !== version || editor.getModel() !== model) return;
  stored = { text: res.completion, model, version, offset };
  // The editor cancels the request when typing goes on; that is not a failure.
  const action = editor.getAction('editor.action.inlineSuggest.trigger');
  if (action) Promise.resolve(action.run()).catch(() => {});
  else editor.trigger('completion', 'editor.action.inlineSuggest.trigger', {});
}

const schedule = debounce(request, 400);

export function initCompletion(monaco) {
  monaco.languages.registerInlineCompletionsProvider('*', {
    provideInlineCompletions(model, position) {
      const s = stored;
      if (!s || s.model !== model || model.getVersionId() !== s.version || model.getOffsetAt(position) !== s.offset) return { items: [] };
      stored = null; // offered once
      return { items: [{ insertText: s.text, range: new monaco.Range(position.lineNumber, position.column, position.lineNumber, position.column) }] };
    },
    disposeInlineCompletions() {},
    freeInlineCompletions() {},
  });
  on('edit', () => {
    stored = null;
    schedule();
  });
  on('active', () => {
    schedule.cancel();
    inflight?.abort();
    stored = null;
  });
}
