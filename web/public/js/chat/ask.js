// Ask mode: the current question (with its context) to the chat endpoint, streamed as
// server-sent events in a browser and answered whole inside the desktop host, or as a
// local draft raced against the chosen provider when draft mode is on.
import * as api from '../api.js';
import { h } from '../dom.js';
import { signIn } from '../login.js';
import { inDesktopHost } from '../host.js';
import { prefs } from '../prefs.js';
import { formatElapsed, isHardQuestion, isLocalProvider, shortenError, usageText } from './logic.js';
import { addMessage, contentChanged, errorBlock, renderAnswer, scrollToEnd } from './messages.js';
import { readSSE } from './sse.js';

// Progress as `status` events and failures as `error` events: the coordinator sends them
// only to clients that ask with this header.
const EVENTS_HEADER = { 'X-Kilnworth-Stream-Events': 'status' };

export async function postForStream(url, body, signal) {
  const send = () =>
    fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream', ...EVENTS_HEADER },
      body: JSON.stringify(body),
      signal,
      cache: 'no-store',
    });
  let res = await send();
  if (res.status === 401) {
    await signIn();
    res = await send();
  }
  if (!res.ok) throw new api.ApiError(res.status, (await res.text().catch(() => '')).trim() || `${res.status} ${res.statusText}`);
  return res;
}

function requestBody(text, context, provider, model, stream) {
  const messages = [];
  if (context) messages.push({ role: 'system', content: `You are a coding assistant. Context:\n${context}` });
  messages.push({ role: 'user', content: text });
  return { model, provider, stream, messages };
}

// A bubble whose parts fill in as the answer arrives.
function answerBubble() {
  const status = h('div', { class: 'chat-status-line' });
  const thinking = h('details', { class: 'chat-thinking', hidden: true }, h('summary', {}, '🤔 Model thinking'), h('div', { class: 'chat-thinking-text' }));
  const body = h('div', { class: 'chat-text markdown' }, h('span', { class: 'typing' }, h('i'), h('i'), h('i')));
  const footer = h('div', { class: 'chat-footer' });
  const el = addMessage('bot', h('div', { class: 'chat-bubble' }, status, thinking, body, footer));
  return { el, status, thinking, body, footer };
}

function finish(bubble, { content, reasoning, usage, started, provider, upgraded, error, stopped }) {
  const { body, thinking, footer, status } = bubble;
  status.remove();
  if (reasoning) {
    thinking.hidden = false;
    thinking.querySelector('.chat-thinking-text').textContent = reasoning;
  } else thinking.remove();
  if (content) renderAnswer(body, content);
  else if (error || stopped) body.remove();
  else body.textContent = '(no response)';
  const elapsed = formatElapsed(performance.now() - started);
  if (error) {
    bubble.el.appendChild(errorBlock(shortenError(error), error, elapsed));
    footer.remove();
  } else if (stopped) {
    bubble.el.appendChild(h('div', { class: 'chat-stopped' }, 'Stopped.'));
    footer.remove();
  } else {
    const source = isLocalProvider(provider) ? 'local' : 'remote';
    const tokens = usageText(usage);
    footer.replaceChildren(
      h('span', {}, elapsed),
      h('span', { class: `pill source-${source}` }, upgraded ? `${source} · upgraded` : source),
      ...(tokens ? [h('span', { class: 'chat-tokens' }, tokens)] : []),
    );
  }
  bubble.el.dataset.done = '1';
  scrollToEnd();
}

async function streamAnswer(bubble, body, signal, state) {
  const res = await postForStream('/v1/chat/completions', body, signal);
  let frame = 0; // a redraw waiting for the next frame
  const render = () => {
    frame = 0;
    renderAnswer(bubble.body, state.content, { final: false });
    scrollToEnd();
  };
  try {
    await readStream(res, state, bubble, () => {
      if (!frame) frame = requestAnimationFrame(render);
    });
  } finally {
    // The finished answer is drawn once more, whole; a late redraw would undo that.
    cancelAnimationFrame(frame);
  }
}

async function readStream(res, state, bubble, redraw) {
  await readSSE(res, ({ event, data }) => {
    if (event === 'status') {
      try {
        const s = JSON.parse(data);
        bubble.status.textContent = s.label + (s.node ? ` · ${s.node}` : '');
      } catch {
        // a status we cannot read is only cosmetic
      }
      return;
    }
    if (event === 'error') throw new Error(data || 'the stream reported an error');
    if (event !== 'message' || !data || data === '[DONE]') return;
    let chunk;
    try {
      chunk = JSON.parse(data);
    } catch {
      return;
    }
    if (chunk.error) throw new Error(chunk.error.message ?? JSON.stringify(chunk.error));
    if (chunk.usage) state.usage = chunk.usage;
    for (const choice of chunk.choices ?? []) {
      if (choice.delta?.reasoning_content) state.reasoning += choice.delta.reasoning_content;
      if (choice.delta?.content) {
        state.content += choice.delta.content;
        redraw();
      }
    }
  });
}

async function answerWhole(body, signal) {
  const res = await api.post('/v1/chat/completions', { ...body, stream: false }, { signal });
  const msg = res?.choices?.[0]?.message ?? {};
  return { content: msg.content ?? '', reasoning: msg.reasoning_content ?? '', usage: res?.usage ?? null };
}

// Draft and upgrade: a local draft is shown until the chosen provider's answer replaces it.
async function draftAndUpgrade(bubble, text, context, provider, model, signal, started) {
  const draftBadge = h('span', { class: 'pill draft-badge' }, 'draft — local');
  let upgradeDone = false;
  const draft = answerWhole(requestBody(text, context, 'local', model, false), signal).then((d) => {
    if (d.content && !upgradeDone) {
      renderAnswer(bubble.body, d.content);
      bubble.status.replaceChildren(draftBadge);
    }
    return d;
  });
  draft.catch(() => {});
  try {
    const up = await answerWhole(requestBody(text, context, provider, model, false), signal);
    upgradeDone = true;
    finish(bubble, { ...up, started, provider, upgraded: true });
  } catch (err) {
    upgradeDone = true;
    if (err.name === 'AbortError') throw err;
    const d = await draft.catch(() => null);
    if (!d?.content) throw err;
    finish(bubble, { ...d, started, provider: 'local' });
    const note = shortenError(err.message);
    bubble.el.appendChild(h('details', { class: 'chat-note' }, h('summary', {}, 'The upgrade failed; this is the local draft.'), note));
  }
}

export async function runAsk({ text, context, provider, model, signal }) {
  const started = performance.now();
  const bubble = answerBubble();
  const state = { content: '', reasoning: '', usage: null };
  try {
    if (prefs.draft_mode && !isLocalProvider(provider) && isHardQuestion(text)) {
      await draftAndUpgrade(bubble, text, context, provider, model, signal, started);
      return;
    }
    if (inDesktopHost()) Object.assign(state, await answerWhole(requestBody(text, context, provider, model, false), signal));
    else await streamAnswer(bubble, requestBody(text, context, provider, model, true), signal, state);
    finish(bubble, { ...state, started, provider });
  } catch (err) {
    // What arrived before the failure stays; the error (or the stop) follows it.
    const stopped = err.name === 'AbortError' || signal?.aborted;
    finish(bubble, { ...state, started, provider, stopped, error: stopped ? null : err.message || String(err) });
  } finally {
    contentChanged();
  }
}
