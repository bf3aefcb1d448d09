// Developer: the activity capture switch, cluster and cache figures, per-node metrics, the
// activity log and the raw metrics text. The activity list is kept after it loads, so the
// kind filter works on it without asking the coordinator again.
import * as api from '../api.js';
import { h } from '../dom.js';
import { toastError } from '../dialogs.js';
import { checkbox, fillFrom, section, select, table } from './common.js';
import { DEVELOPER_KINDS, clockTime, filterActivity, hitRatePercent } from './logic.js';
import { registerSettingsPanel } from './registry.js';

// Switches activity capture (shared with the Planner's live checkbox); the checkbox goes
// back when the coordinator refuses.
export async function setCapture(enabled, input) {
  try {
    const res = await api.post('/api/debug', { enabled });
    if (input) input.checked = Boolean(res?.enabled);
    return Boolean(res?.enabled);
  } catch (err) {
    if (input) input.checked = !enabled;
    toastError('Could not switch activity capture: ', err);
    return !enabled;
  }
}

const clusterLine = (c) =>
  h(
    'div',
    { class: 'cluster-line' },
    `Nodes online: ${c?.nodes_online ?? 0} of ${c?.nodes_total ?? 0} · backend `,
    h('span', { class: c?.backend_ok ? 'status-ok' : 'status-bad' }, c?.backend_ok ? 'reachable' : 'unreachable'),
  );

const cacheFigures = (s) =>
  h(
    'div',
    { class: 'figures' },
    [
      ['Entries', s?.size ?? 0],
      ['Hits', s?.hits ?? 0],
      ['Misses', s?.misses ?? 0],
      ['Hit rate', hitRatePercent(s?.hit_rate)],
      ['Semantic hits', s?.semantic_enabled ? s?.semantic_hits ?? 0 : `${s?.semantic_hits ?? 0} (semantic caching off)`],
    ].map(([label, value]) => h('div', { class: 'figure' }, h('span', { class: 'muted' }, label), h('b', {}, String(value)))),
  );

function nodeMetrics(nodes) {
  const list = api.list(nodes);
  if (!list.length) return h('div', { class: 'empty-note' }, 'No nodes registered.');
  return table(
    ['ID', 'Backend', 'Client address', 'Capabilities', 'Current task', 'Sent'],
    list.map((n) =>
      h(
        'tr',
        {},
        h('td', { class: 'mono' }, n.id),
        h('td', {}, n.backend || 'ollama'),
        h('td', { class: 'mono' }, n.client_ip || '—'),
        h('td', {}, api.list(n.capabilities).join(', ') || '—'),
        h('td', {}, n.current_task || '—'),
        h('td', {}, `${(Number(n.bytes_sent || 0) / 1024).toFixed(1)} KB`),
      ),
    ),
  );
}

function activityRows(records, kind) {
  const shown = filterActivity(records, kind);
  if (!shown.length) return h('div', { class: 'empty-note' }, kind === 'all' ? 'No activity recorded.' : `No ${kind} activity.`);
  return h(
    'div',
    { class: 'activity-log' },
    shown.map((a) =>
      h(
        'div',
        { class: `activity-row kind-${a.kind} ${a.kind === 'error' || a.kind === 'warning' ? 'highlight' : ''}`, dataset: { kind: a.kind } },
        h('span', { class: 'activity-kind' }, a.kind),
        h('span', { class: 'activity-label' }, a.label ?? ''),
        h('span', { class: 'activity-time mono' }, clockTime(a.timestamp)),
        a.detail ? h('div', { class: 'activity-detail' }, a.detail) : null,
      ),
    ),
  );
}

registerSettingsPanel('Developer', (el) => {
  const capture = h('div');
  const cluster = h('div');
  const cache = h('div');
  const nodes = h('div');
  const log = h('div');
  const metrics = h('div');
  let records = null; // the loaded activity list; filtering never fetches again
  let kind = 'all';
  const filter = select(
    DEVELOPER_KINDS.map((k) => [k, k]),
    kind,
    (value) => {
      kind = value;
      if (records) log.replaceChildren(activityRows(records, kind));
    },
    { 'aria-label': 'Activity kind', class: 'select activity-filter' },
  );

  el.replaceChildren(
    section('Activity capture', capture),
    section('Cluster', cluster),
    section('Response cache', cache),
    section('Node metrics', nodes),
    section('Activity log', h('div', { class: 'settings-inline' }, filter), log),
    section('Raw metrics', metrics),
  );

  fillFrom(capture, () => api.get('/api/debug'), (res) =>
    checkbox('Record activity (planning, tool calls, inference) for these panels', res?.enabled, (on, input) => setCapture(on, input), { class: 'capture-toggle' }),
  );
  fillFrom(cluster, () => api.get('/api/cluster/status'), clusterLine);
  fillFrom(cache, () => api.get('/api/cache/stats'), cacheFigures);
  fillFrom(nodes, () => api.get('/v1/nodes'), nodeMetrics);
  fillFrom(
    log,
    () => api.get('/api/activity', { limit: 200 }),
    (res) => {
      records = api.list(res?.activity);
      return activityRows(records, kind);
    },
  );
  fillFrom(metrics, () => api.get('/metrics'), (text) => h('pre', { class: 'raw-metrics' }, typeof text === 'string' ? text : JSON.stringify(text, null, 2)));
  return undefined;
});
