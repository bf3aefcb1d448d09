// Inference Source: the coordinator's health and build, the inference nodes (attach by
// address, discovery, the node table) and the remote provider keys.
import * as api from '../api.js';
import { h } from '../dom.js';
import { toast, toastError } from '../dialogs.js';
import { coordinatorStatus } from '../host.js';
import { emit, on } from '../state.js';
import { act, busyButton, fillFrom, hint, loadFailed, row, section, select, table } from './common.js';
import { clockTime, duplicateHostIds, versionLine } from './logic.js';
import { keyForm, keyTable } from './provider_keys.js';
import { registerSettingsPanel } from './registry.js';

const BACKENDS = [
  ['', 'Auto-detect'],
  ['ollama', 'Ollama'],
  ['lmstudio', 'OpenAI-compatible'],
  ['airllm', 'AirLLM'],
];

// The build's version is read once, when the page starts.
const version = api.get('/api/system/version').then(
  (value) => ({ value }),
  (error) => ({ error }),
);

async function renderCoordinator(el) {
  let status;
  try {
    status = await coordinatorStatus();
  } catch (err) {
    el.replaceChildren(loadFailed(err));
    return;
  }
  if (!status) {
    el.replaceChildren(row('Coordinator', h('span', { class: 'muted' }, 'n/a (browser mode)')));
    return;
  }
  const restarts = `${status.restarts ?? 0} ${status.restarts === 1 ? 'restart' : 'restarts'}`;
  el.replaceChildren(
    row(
      'Coordinator',
      h('span', { class: status.up ? 'status-ok' : 'status-bad' }, status.up ? 'Online' : 'Down'),
      h('span', { class: 'muted' }, ` · ${restarts}`),
      !status.up && status.last_error ? h('div', { class: 'error-note' }, status.last_error) : null,
    ),
  );
}

const modelsText = (models) => {
  const list = api.list(models);
  if (!list.length) return '—';
  return list.slice(0, 2).join(', ') + (list.length > 2 ? ` +${list.length - 2}` : '');
};

const lastSeen = (text) => (!text || text.startsWith('0001-') ? 'never' : clockTime(Date.parse(text)));

// Up and Down move between the table's rows; only the focused row is in the Tab order.
function arrowNavigation(tbody) {
  const rows = () => [...tbody.querySelectorAll('tr')];
  rows().forEach((tr, i) => (tr.tabIndex = i === 0 ? 0 : -1));
  tbody.addEventListener('keydown', (e) => {
    const all = rows();
    const i = all.indexOf(e.target.closest('tr'));
    if (i < 0) return;
    let next = -1;
    if (e.key === 'ArrowDown') next = Math.min(all.length - 1, i + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, i - 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = all.length - 1;
    else return;
    e.preventDefault();
    all[i].tabIndex = -1;
    all[next].tabIndex = 0;
    all[next].focus();
  });
}

function nodeTable(nodes, reload) {
  const list = api.list(nodes);
  if (!list.length) return h('div', { class: 'empty-note' }, 'No inference nodes registered.');
  const duplicates = duplicateHostIds(list);
  const remove = async (node) => {
    if (await act(`Could not remove ${node.id}: `, () => api.del(`/v1/nodes/${encodeURIComponent(node.id)}`))) {
      toast(`Removed ${node.id}.`, { kind: 'success' });
      reload();
    }
  };
  const rows = list.map((n) => {
    const duplicate = duplicates.has(n.id);
    return h(
      'tr',
      { class: `node-row ${duplicate ? 'duplicate-host' : ''}`, dataset: { id: n.id } },
      h('td', { class: 'mono' }, n.id),
      h(
        'td',
        { class: 'mono' },
        n.address || n.api_base || '—',
        duplicate ? h('span', { class: 'pill pill-warn', title: 'Another node is registered on the same host' }, 'duplicate host') : null,
      ),
      h('td', {}, n.backend || 'ollama'),
      h('td', {}, modelsText(n.models)),
      h('td', { class: n.healthy ? 'status-ok' : 'status-bad' }, n.healthy ? 'Healthy' : 'Unreachable'),
      h('td', {}, `${Math.round(Number(n.load || 0) * 100)}%`),
      h('td', {}, lastSeen(n.last_seen)),
      h('td', {}, h('button', { class: 'btn btn-small btn-danger', onclick: () => remove(n) }, 'Remove')),
    );
  });
  const t = table(['ID', 'Address', 'Backend', 'Models', 'Health', 'Load', 'Last seen', ''], rows, { class: 'settings-table node-table' });
  arrowNavigation(t.tBodies[0]);
  return t;
}

async function attach(address, backend, apiBase) {
  try {
    const node = await api.post('/api/nodes/attach', { address, backend: backend || undefined, api_base: apiBase || undefined });
    const count = api.list(node?.models).length;
    toast(`Attached ${node?.id} (${node?.backend || 'ollama'}, ${count} ${count === 1 ? 'model' : 'models'}).`, { kind: 'success' });
    return true;
  } catch (err) {
    toastError('Could not attach: ', err);
    return false;
  }
}

function attachForm(reloadNodes) {
  const address = h('input', { class: 'input', type: 'text', placeholder: 'host:port, e.g. 192.168.1.42:1234', spellcheck: 'false', 'aria-label': 'Node address' });
  const backend = select(BACKENDS, '', () => {}, { 'aria-label': 'Backend' });
  const go = busyButton(
    'Attach',
    async () => {
      const text = address.value.trim();
      if (!text) return toast('Enter the address of a model server (host:port).', { kind: 'warn' });
      if (await attach(text, backend.value)) {
        address.value = '';
        reloadNodes();
      }
      return undefined;
    },
    { busyLabel: 'Attaching…' },
  );
  address.addEventListener('keydown', (e) => e.key === 'Enter' && go.click());
  return h('div', { class: 'settings-inline' }, address, backend, go);
}

function discoverBlock(reloadNodes) {
  const results = h('div', { class: 'discover-results' });
  const candidateRow = (c) =>
    h(
      'div',
      { class: 'discover-row' },
      h('span', { class: 'mono' }, c.address),
      h('span', {}, c.backend),
      h('span', { class: 'muted' }, modelsText(c.models)),
      busyButton(
        'Attach',
        async (button) => {
          if (await attach(c.address, c.backend, c.api_base)) {
            button.closest('.discover-row')?.remove();
            reloadNodes();
          }
        },
        { busyLabel: 'Attaching…', class: 'btn btn-small' },
      ),
    );
  const scan = busyButton(
    'Discover',
    async () => {
      try {
        const res = await api.post('/api/nodes/discover');
        const found = api.list(res?.candidates);
        results.replaceChildren(
          ...(found.length ? found.map(candidateRow) : [h('div', { class: 'empty-note' }, `No model servers found on ${res?.subnet ?? 'the local network'}.`)]),
        );
      } catch (err) {
        toastError('Discovery failed: ', err);
      }
    },
    { busyLabel: 'Scanning…' },
  );
  return h('div', {}, h('div', { class: 'settings-inline' }, scan, h('span', { class: 'muted' }, 'Scans the local network for Ollama and OpenAI-compatible servers.')), results);
}

registerSettingsPanel('Inference Source', async (el) => {
  const coordinator = h('div');
  const versionEl = h('div', { class: 'muted version-line' });
  const nodes = h('div', { class: 'node-table-wrap' });
  const keys = h('div', { class: 'key-table-wrap' });

  const reloadNodes = () => fillFrom(nodes, () => api.get('/v1/nodes'), (list) => nodeTable(list, reloadNodes));
  const reloadKeys = () =>
    fillFrom(
      keys,
      () => api.get('/api/providers'),
      (res) => keyTable(api.list(res?.providers), { reload: reloadKeys, changed: keysChanged }),
    );
  const keysChanged = () => {
    reloadKeys();
    emit('providers-changed');
  };

  el.replaceChildren(
    section('Coordinator', coordinator, versionEl),
    section('Inference nodes', attachForm(reloadNodes), discoverBlock(reloadNodes), nodes),
    section(
      'Remote provider keys',
      hint('Keys are stored by the coordinator in its owner-only secrets file; this page never keeps them.'),
      keyForm(keysChanged),
      keys,
    ),
  );

  version.then(({ value, error }) => versionEl.replaceChildren(error ? loadFailed(error) : versionLine(value)));
  renderCoordinator(coordinator);
  reloadNodes();
  reloadKeys();
  // The desktop host reports restarts and recoveries while the panel is open.
  return on('coordinator-status', () => renderCoordinator(coordinator));
});
