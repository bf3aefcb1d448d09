// The message list of the shown chat: bubbles and cards, each a (role, element) pair. The
// rendered HTML is what a session stores; cards marked transient are shown but not stored.
import { h, $ } from '../dom.js';
import { colorizeCode, setMarkdown } from '../markdown.js';
import { sanitizedFragment } from './sanitize.js';

let list = null; // the scrolling element
let messages = []; // { role, el, transient }
let changed = () => {};
let jumpButton = null;

// The list follows what arrives until the user scrolls up, and again once they are back
// at the end (or press "Jump to latest"). Growth of the content never turns following
// off: only a scroll the page did not make itself does.
let following = true;
let ownScrollTop = -1; // where the page itself last put the list

const atEnd = () => list.scrollHeight - list.scrollTop - list.clientHeight < 24;

function updateJump() {
  if (jumpButton) jumpButton.hidden = following || list.scrollHeight <= list.clientHeight;
}

export function initMessages(listEl, onChange, jumpEl) {
  list = listEl;
  changed = onChange;
  jumpButton = jumpEl ?? null;
  jumpButton?.addEventListener('click', () => scrollToEnd(true));
  list.addEventListener('scroll', () => {
    if (Math.abs(list.scrollTop - ownScrollTop) <= 1) return;
    following = atEnd();
    updateJump();
  });
}

// Scrolls to the end when following (or when `force`, which also resumes following).
export function scrollToEnd(force = false) {
  if (force) following = true;
  if (following) {
    list.scrollTop = list.scrollHeight;
    ownScrollTop = list.scrollTop;
  }
  updateJump();
}

export const isFollowing = () => following;

export function addMessage(role, el, { transient = false } = {}) {
  el.classList.add('chat-msg', `chat-${role}`);
  list.querySelector('.chat-empty')?.remove();
  list.appendChild(el);
  messages.push({ role, el, transient });
  // A question just sent is always shown, with what follows it.
  scrollToEnd(role === 'user');
  if (!transient) changed();
  return el;
}

// The user's own text, shown as text.
export const addUserMessage = (text) => addMessage('user', h('div', { class: 'chat-bubble' }, h('div', { class: 'chat-text' }, text)));

export const messageCount = () => messages.length;
export const allMessages = () => messages;
export const contentChanged = () => changed();

// Removes the messages from `index` on.
export function truncateMessages(index) {
  for (const m of messages.slice(index)) m.el.remove();
  messages = messages.slice(0, index);
  changed();
  if (!messages.length) showEmpty();
}

// Puts `el` in place of every stored message but the last `keep` (and of the transient
// cards among them): the numbers the server counts are those of stored messages.
export function replaceOlderMessages(keep, el) {
  const stored = messages.filter((m) => !m.transient);
  const firstKept = stored.length - keep;
  const cut = firstKept < stored.length ? messages.indexOf(stored[firstKept]) : messages.length;
  for (const m of messages.slice(0, cut)) m.el.remove();
  el.classList.add('chat-msg', 'chat-bot');
  list.insertBefore(el, messages[cut]?.el ?? null);
  messages.splice(0, cut, { role: 'bot', el, transient: false });
  changed();
}

export const storedCount = () => messages.filter((m) => !m.transient).length;

// Each message's whole element, so a card keeps its kind when it comes back.
export const storedMessages = () => messages.filter((m) => !m.transient).map((m) => ({ role: m.role, html: m.el.outerHTML }));

// Plain text of each stored message, for the transcript export.
export const plainMessages = () =>
  messages.filter((m) => !m.transient).map((m) => ({ role: m.role, text: (m.el.querySelector('.chat-text') ?? m.el).innerText ?? m.el.textContent }));

function showEmpty() {
  if (!list.querySelector('.chat-empty')) list.appendChild(h('div', { class: 'chat-empty' }, 'Ask about your code, or switch to Agent mode to let the model edit files. Type / for commands, @ to mention files.'));
}

// Restores a list position (a session shown again); at the end means following.
export function setScrollTop(top) {
  list.scrollTop = top ?? list.scrollHeight;
  ownScrollTop = list.scrollTop;
  following = atEnd();
  updateJump();
}

export function setMessages(saved) {
  list.replaceChildren();
  messages = [];
  for (const m of saved ?? []) {
    const role = m.role === 'user' ? 'user' : 'bot';
    const frag = sanitizedFragment(m.html);
    const single = frag.childNodes.length === 1 && frag.firstChild.nodeType === Node.ELEMENT_NODE;
    const el = single ? frag.firstChild : h('div', { class: 'chat-bubble' }, frag);
    el.classList.add('chat-msg', `chat-${role}`);
    list.appendChild(el);
    messages.push({ role, el, transient: false });
  }
  if (!messages.length) showEmpty();
}

export function clearMessages() {
  setMessages([]);
  changed();
}

// Markdown answer with the buttons of its code blocks; `final` colours the code (once the
// answer is complete: colouring is asynchronous and a streamed answer is redrawn often).
export function renderAnswer(el, text, { final = true } = {}) {
  setMarkdown(el, text);
  if (final) colorizeCode(el).then(() => scrollToEnd());
  for (const pre of el.querySelectorAll('pre')) {
    pre.before(
      h(
        'div',
        { class: 'code-actions' },
        h('button', { class: 'btn btn-small', 'data-action': 'copy-code' }, 'Copy'),
        h('button', { class: 'btn btn-small', 'data-action': 'insert-code' }, 'Insert at cursor'),
        h('button', { class: 'btn btn-small', 'data-action': 'apply-code' }, 'Apply to file'),
      ),
    );
  }
}

// A red line with the shortened message, the full text collapsed, and the time to failure.
export function errorBlock(short, full, elapsed) {
  return h(
    'div',
    { class: 'chat-error' },
    h('div', { class: 'chat-error-line' }, `⚠ ${short}`),
    full && full !== short ? h('details', {}, h('summary', {}, 'details'), h('pre', { class: 'chat-error-full' }, full)) : null,
    elapsed ? h('div', { class: 'chat-footer' }, `failed after ${elapsed}`) : null,
  );
}

export const listElement = () => list;
export const $msg = (sel) => $(sel, list);
