// The key prompt for a coordinator that asks for its key. The key is posted once to
// /api/auth/login, which answers with an HttpOnly session cookie that the browser then
// sends with every request and WebSocket; the page itself keeps nothing of the key.
import { h } from './dom.js';

let pending = null;

async function postKey(key) {
  const res = await fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ key }),
    cache: 'no-store',
  });
  if (res.ok) return '';
  if (res.status === 429) return 'Too many wrong keys from this address. Wait a minute, then try again.';
  if (res.status === 401) return 'That key is not this coordinator’s.';
  return (await res.text().catch(() => '')).trim() || `${res.status} ${res.statusText}`;
}

function showForm() {
  return new Promise((resolve) => {
    const input = h('input', {
      class: 'input',
      type: 'password',
      name: 'key',
      autocomplete: 'current-password',
      spellcheck: 'false',
      'aria-label': 'API key',
    });
    const problem = h('p', { class: 'login-problem', role: 'alert', hidden: true });
    const submit = h('button', { class: 'btn btn-primary', type: 'submit' }, 'Sign in');
    const form = h(
      'form',
      { class: 'dialog', id: 'login-form', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Sign in' },
      h('h2', {}, 'Sign in to kilnworth'),
      h('p', {}, 'This coordinator needs its API key (auth.api_key in its config.yaml).'),
      input,
      problem,
      h('div', { class: 'dialog-actions' }, submit),
    );
    const backdrop = h('div', { class: 'backdrop' }, form);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!input.value) return;
      submit.disabled = true;
      const failure = await postKey(input.value).catch((err) => `Coordinator unreachable: ${err.message}`);
      submit.disabled = false;
      if (!failure) {
        backdrop.remove();
        resolve();
        return;
      }
      input.value = '';
      problem.textContent = failure;
      problem.hidden = false;
      input.focus();
    });
    document.body.appendChild(backdrop);
    input.focus();
  });
}

// Shows the prompt (once, however many requests were refused at the same time) and
// resolves when a login succeeded.
export function signIn() {
  if (!pending) pending = showForm().finally(() => { pending = null; });
  return pending;
}

// Before the workbench starts: signs in first when the coordinator asks for a key.
export async function ensureSignedIn() {
  try {
    const res = await fetch('/api/auth/status', { cache: 'no-store' });
    if (!res.ok) return;
    const status = await res.json();
    if (status.required && !status.authenticated) await signIn();
  } catch {
    // Unreachable or an older coordinator: the workbench reports what fails on its own.
  }
}
