// Agent, Plan and Debug modes: one agent run, its turn events rendered as cards with a
// progress list, and the review of proposed edits (accept, reject, view the diff).
import * as api from '../api.js';
import { h, $ } from '../dom.js';
import { toast, toastError, promptDialog } from '../dialogs.js';
import * as docs from '../docs.js';
import { inDesktopHost } from '../host.js';
import { emit, state } from '../state.js';
import { postForStream } from './ask.js';
import { showEditDiff } from './edit_diff.js';
import { reloadSkills } from './extras.js';
import { continuationTask, formatElapsed, shortenError } from './logic.js';
import { addMessage, contentChanged, errorBlock, renderAnswer, scrollToEnd } from './messages.js';
import { createReview } from './review.js';
import { readSSE } from './sse.js';

export const review = createReview();
// Diff cards, Continue and Save as Skill buttons name what they act on by this page's token
// and a number: buttons stored by an earlier page (whose numbers start again) then never
// reach this page's edits or runs.
const PAGE = Math.random().toString(36).slice(2, 10);
const editToken = (index) => `${PAGE}-${index}`;
export function editIndexOf(token) {
  const m = String(token ?? '').match(/^(\w+)-(\d+)$/);
  return m && m[1] === PAGE ? Number(m[2]) : -1;
}
const continuations = new Map(); // id -> { task, provider, model, mode, summary }
const finishedRuns = new Map(); // id -> { task, steps, edited }
let runCounter = 0;

const STATUS_TEXT = { plan: 'Planning…', debug: 'Debugging…' };

export function setStatus(text) {
  const pill = $('#chat-status');
  if (!pill) return;
  pill.hidden = !text;
  pill.textContent = text ?? '';
}

export function renderPendingBar() {
  const bar = $('#chat-pending');
  if (!bar) return;
  const n = review.pendingCount;
  bar.hidden = n === 0;
  $('.pending-count', bar).textContent = `${n} edit${n === 1 ? '' : 's'} pending`;
}

const card = (kind, ...children) => addMessage('bot', h('div', { class: `chat-card card-${kind}` }, ...children));
const clip = (s, n) => (String(s ?? '').length > n ? `${String(s).slice(0, n)}…` : String(s ?? ''));

function diffCard(index, edit) {
  return card(
    'diff',
    h('div', { class: 'card-title' }, h('span', { class: 'mono' }, edit.path), h('span', { class: 'pill' }, edit.kind || 'edit')),
    edit.summary ? h('div', { class: 'muted' }, edit.summary) : null,
    h('div', { class: 'diff-preview' }, h('pre', { class: 'diff-before' }, clip(edit.before, 800) || '(new file)'), h('pre', { class: 'diff-after' }, clip(edit.after, 800))),
    h(
      'div',
      { class: 'button-row' },
      h('button', { class: 'btn btn-small', 'data-action': 'view-diff', 'data-edit': editToken(index) }, 'View Diff'),
      h('button', { class: 'btn btn-small btn-primary', 'data-action': 'accept-edit', 'data-edit': editToken(index) }, 'Accept'),
      h('button', { class: 'btn btn-small', 'data-action': 'reject-edit', 'data-edit': editToken(index) }, 'Reject'),
    ),
  );
}

// An open, unmodified buffer shows what is on disk now; one with unsaved edits is left to
// the outside-change check, which asks first.
async function refreshOpenFile(path) {
  if (!docs.getDoc(path) || docs.isDirty(path)) return;
  try {
    await docs.reloadDoc(path);
  } catch (err) {
    console.warn(`reload of ${path} failed:`, err.message);
  }
}

function decided(index, label) {
  for (const b of document.querySelectorAll(`#chat-messages [data-edit="${editToken(index)}"]`)) {
    if (b.dataset.action !== 'view-diff') b.disabled = true;
    b.closest('.chat-card')?.classList.add('decided');
  }
  if (label) document.querySelector(`#chat-messages [data-action="accept-edit"][data-edit="${editToken(index)}"]`)?.closest('.button-row')?.append(h('span', { class: 'muted' }, label));
}

export async function acceptEdit(index) {
  const edit = review.take(index);
  if (!edit) return toast('This edit is no longer pending.', { kind: 'warn' });
  renderPendingBar();
  let res;
  try {
    res = await api.agent.applyEdits([edit]);
  } catch (err) {
    review.add(edit); // a failed request leaves nothing decided: offer it again under a new number
    decided(index);
    diffCard(review.pending().at(-1), edit);
    renderPendingBar();
    return toastError(`Could not apply ${edit.path}: `, err);
  }
  const applied = api.list(res?.applied);
  const failed = api.list(res?.failed);
  decided(index, applied.length ? 'accepted' : 'not applied');
  if (applied.length) {
    addMessage('bot', h('div', { class: 'chat-card card-applied' }, `Applied: ${applied.join(', ')}`), { transient: true });
    for (const p of applied) await refreshOpenFile(p);
    for (const p of applied) emit('tree-changed', p);
  }
  for (const f of failed) card('error', errorBlock(shortenError(f), f));
  contentChanged();
  return undefined;
}

export function rejectEdit(index) {
  if (!review.take(index)) return toast('This edit is no longer pending.', { kind: 'warn' });
  decided(index, 'rejected');
  card('rejected', 'Rejected edit');
  renderPendingBar();
  return undefined;
}

export async function acceptAll() {
  for (const i of review.pending()) await acceptEdit(i);
}
export function rejectAll() {
  for (const i of review.pending()) rejectEdit(i);
}

export function viewDiff(index) {
  const edit = review.get(index);
  if (!edit) return toast('This edit is no longer pending.', { kind: 'warn' });
  showEditDiff(edit);
  return undefined;
}

// Progress card: the run's steps with a tick, a cross or a dot.
function progressCard(runId) {
  const listEl = h('ul', { class: 'progress-steps' });
  const actions = h('div', { class: 'button-row', hidden: true });
  const el = card('progress', h('div', { class: 'card-title' }, 'Progress'), listEl, actions);
  const steps = [];
  const render = () => {
    listEl.replaceChildren(...steps.map((s) => h('li', { class: `step-${s.status}` }, h('span', { class: 'step-mark' }, s.status === 'done' ? '✓' : s.status === 'error' ? '✗' : '•'), s.label)));
    scrollToEnd();
  };
  const closeActive = (status = 'done') => {
    for (const s of steps) if (s.status === 'active') s.status = status;
  };
  return {
    el,
    steps,
    start(label) {
      closeActive();
      steps.push({ label, status: 'active' });
      render();
    },
    complete(status = 'done') {
      const active = steps.findLast((s) => s.status === 'active');
      if (active) active.status = status;
      render();
    },
    added(label) {
      steps.push({ label, status: 'done' });
      render();
    },
    finishAll() {
      closeActive();
      render();
    },
    offerSkill() {
      actions.hidden = false;
      actions.replaceChildren(h('button', { class: 'btn btn-small', 'data-action': 'save-skill', 'data-cont': runId }, '💾 Save as Skill'));
    },
  };
}

export async function runAgent({ text, context, provider, model, mode, signal }) {
  const runId = `${PAGE}-run${++runCounter}`;
  const started = performance.now();
  setStatus(STATUS_TEXT[mode] ?? 'Agent running…');
  const progress = progressCard(runId);
  const edited = new Set();
  let doneSeen = false;

  const render = (ev) => {
    switch (ev.type) {
      case 'status':
        if (ev.label) setStatus(ev.label);
        break;
      case 'plan':
        setStatus(ev.message || STATUS_TEXT[mode] || 'Agent running…');
        break;
      case 'thought':
        card('thought', h('div', { class: 'muted' }, ev.message ?? ''));
        break;
      case 'tool_start':
        setStatus(`Using ${ev.tool}`);
        progress.start(ev.tool);
        card('tool', h('span', { class: 'pill' }, 'tool'), ' ', h('span', { class: 'mono' }, ev.tool ?? ''));
        break;
      case 'tool_result': {
        const failed = /error/i.test(ev.output ?? '');
        progress.complete(failed ? 'error' : 'done');
        card(failed ? 'tool-error' : 'tool-result', h('div', { class: 'mono card-title' }, ev.tool ?? ''), h('pre', { class: 'tool-output' }, clip(ev.output, 500)));
        break;
      }
      case 'error':
        progress.complete('error');
        card('error', errorBlock(shortenError(ev.message || ev.output), ev.message || ev.output));
        break;
      case 'edit_proposed': {
        const edit = ev.edit ?? {};
        const index = review.add(edit);
        edited.add(edit.path);
        progress.added(`Edit: ${edit.path}`);
        if (state.applyMode === 'propose' || mode === 'plan' || !state.workspace.trusted) diffCard(index, edit);
        else {
          review.take(index);
          card('applied', `Applied: ${edit.path}`);
          emit('tree-changed', edit.path);
        }
        renderPendingBar();
        break;
      }
      case 'done': {
        if (doneSeen) break;
        doneSeen = true;
        progress.finishAll();
        if (!ev.message) break;
        const body = h('div', { class: 'chat-text markdown' });
        renderAnswer(body, ev.message);
        if (ev.limit_reached) {
          const id = `${PAGE}-c${runCounter}`;
          continuations.set(id, { task: text, provider, model, mode, summary: ev.message });
          card('done', h('div', { class: 'card-title' }, '⏸ Paused — turn limit reached'), body, h('button', { class: 'btn btn-small', 'data-action': 'continue', 'data-cont': id }, 'Continue'));
        } else card('done', body, h('div', { class: 'chat-footer' }, formatElapsed(performance.now() - started)));
        break;
      }
      default:
        break;
    }
  };

  const body = { task: text, open_context: context, model, provider, stream: !inDesktopHost(), apply_mode: state.applyMode, mode: mode === 'agent' ? '' : mode };
  try {
    if (body.stream) {
      const res = await postForStream('/v1/agent/run', body, signal);
      await readSSE(res, ({ event, data }) => {
        if (!data || data === '[DONE]') return;
        let ev;
        try {
          ev = JSON.parse(data);
        } catch {
          ev = { type: event, message: data };
        }
        if (!ev.type) ev.type = event;
        render(ev);
      });
    } else {
      const res = await api.post('/v1/agent/run', body, { signal });
      const trace = api.list(res?.trace);
      if (trace.length) trace.forEach(render);
      else {
        for (const e of api.list(res?.edits)) render({ type: 'edit_proposed', edit: e });
        render({ type: 'done', message: res?.message ?? '' });
      }
    }
  } catch (err) {
    progress.complete('error');
    if (err.name === 'AbortError' || signal?.aborted) card('stopped', 'Stopped.');
    else card('error', errorBlock(shortenError(err.message), err.message, formatElapsed(performance.now() - started)));
  } finally {
    progress.finishAll();
    setStatus('');
    finishedRuns.set(runId, { task: text, steps: progress.steps.map((s) => ({ label: s.label, status: s.status })), edited: [...edited] });
    progress.offerSkill();
    contentChanged();
  }
  // Applied edits may have changed the files shown.
  if (state.activePath) await refreshOpenFile(state.activePath);
  for (const p of edited) if (p !== state.activePath) await refreshOpenFile(p);
}

export const continuation = (id) => continuations.get(id) ?? null;
export { continuationTask };

export async function saveRunAsSkill(runId) {
  const run = finishedRuns.get(runId);
  if (!run) return toast('This run is no longer available; skills can be saved until the page reloads.', { kind: 'warn' });
  const name = (await promptDialog({ title: 'Save as Skill', message: 'Name of the skill', okLabel: 'Next' }))?.trim();
  if (!name) return undefined;
  const description = (await promptDialog({ title: 'Save as Skill', message: 'Description (optional)', okLabel: 'Save' })) ?? '';
  try {
    const res = await api.skills.save({ name, description: description.trim(), task: run.task, steps: run.steps, edited_files: run.edited });
    await reloadSkills();
    toast(`Saved skill to ${res?.path ?? name}`, { kind: 'success' });
  } catch (err) {
    toastError('Could not save the skill: ', err);
  }
  return undefined;
}
