// Planner: a live view of what the coordinator is doing. With capture on, the activity, the
// nodes and the provider keys are read together every second (never overlapping, and only
// while this panel is open); the topology drawing pulses the edge of a source that a recent
// node choice or inference named.
import * as api from '../api.js';
import { h } from '../dom.js';
import { startGuardedPoll } from '../poll.js';
import { checkbox, fillFrom, section } from './common.js';
import { setCapture } from './developer.js';
import { clockTime, cpuHours, megabytes, plannerActivity, pulsingSourceIds, topologySources } from './logic.js';
import { registerSettingsPanel } from './registry.js';

const POLL_MS = 1000;
const SHOWN = 100;

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) el.setAttribute(k, String(v));
  for (const c of children) if (c !== null && c !== undefined) el.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  return el;
}

// Coordinator on the left, sources on the right, one edge each.
export function topology(nodes, providers, records, now = Date.now()) {
  const { sources, more } = topologySources(nodes, providers);
  const pulsing = pulsingSourceIds(sources, records, now);
  const rowH = 46;
  const height = Math.max(110, sources.length * rowH + (more ? 28 : 0) + 16);
  const width = 560;
  const hub = { x: 16, y: height / 2 - 22, w: 136, h: 44 };
  const drawing = svg('svg', { class: 'topology', viewBox: `0 0 ${width} ${height}`, width: '100%', role: 'img', 'aria-label': 'Coordinator and inference sources' });
  sources.forEach((s, i) => {
    const y = 8 + i * rowH;
    const cls = `edge ${pulsing.has(s.id) ? 'pulse' : ''} ${s.down ? 'down' : ''}`;
    drawing.appendChild(svg('line', { class: cls, x1: hub.x + hub.w, y1: hub.y + hub.h / 2, x2: 330, y2: y + 19, 'data-source': s.id }));
    const lines =
      s.kind === 'node'
        ? [`${s.title}`, `${s.detail}${s.down ? ' · down' : ''} · ${s.tokensIn} in / ${s.tokensOut} out`]
        : [`${s.title}`, `${s.detail || 'no model'}${s.down ? ' · down' : ''}`];
    drawing.appendChild(
      svg(
        'g',
        { class: `source ${s.kind} ${s.down ? 'down' : ''}`, 'data-source': s.id },
        svg('rect', { x: 330, y, width: 222, height: 38, rx: 6 }),
        svg('text', { x: 340, y: y + 16, class: 'title' }, lines[0]),
        svg('text', { x: 340, y: y + 31, class: 'detail' }, lines[1]),
      ),
    );
  });
  if (more) drawing.appendChild(svg('text', { x: 340, y: 8 + sources.length * rowH + 14, class: 'detail' }, `+${more} more`));
  if (!sources.length) drawing.appendChild(svg('text', { x: 200, y: height / 2 + 4, class: 'detail' }, 'No inference sources yet'));
  drawing.appendChild(
    svg('g', { class: 'hub' }, svg('rect', { x: hub.x, y: hub.y, width: hub.w, height: hub.h, rx: 8 }), svg('text', { x: hub.x + 14, y: hub.y + 27, class: 'title' }, 'coordinator')),
  );
  return drawing;
}

function activityList(records) {
  const shown = plannerActivity(records).slice(0, SHOWN);
  if (!shown.length) return h('div', { class: 'empty-note' }, 'No planning, tool or inference activity yet.');
  return h(
    'div',
    { class: 'activity-log planner-log' },
    shown.map((a) =>
      h(
        'div',
        { class: `activity-row kind-${a.kind}`, dataset: { kind: a.kind } },
        h('span', { class: `dot dot-${a.kind}`, title: a.kind }),
        h('span', { class: 'activity-label' }, a.label ?? ''),
        h('span', { class: 'activity-time mono' }, clockTime(a.timestamp)),
        a.detail ? h('div', { class: 'activity-detail' }, a.detail) : null,
      ),
    ),
  );
}

const processLine = (s) =>
  h('div', { class: 'process-line mono' }, `Process ${s?.pid ?? '?'} · CPU ${cpuHours(s?.cpu_time_secs)} h · received ${megabytes(s?.net_bytes_in)} MB · sent ${megabytes(s?.net_bytes_out)} MB`);

registerSettingsPanel('Planner', (el) => {
  const status = h('div', { class: 'capture-status' });
  const live = h('div');
  const drawing = h('div', { class: 'topology-wrap' });
  const list = h('div');
  const proc = h('div');
  let stopPoll = null;
  let left = false;

  const refresh = async () => {
    const [activity, nodes, providers] = await Promise.all([api.get('/api/activity', { limit: 200 }), api.get('/v1/nodes'), api.get('/api/providers')]);
    if (left) return;
    const records = api.list(activity?.activity);
    drawing.replaceChildren(topology(api.list(nodes), api.list(providers?.providers), records));
    list.replaceChildren(activityList(records));
  };
  // One look when the panel opens, whatever the switch says; failures show in place.
  const refreshOnce = () =>
    refresh().catch((err) => {
      if (!left) list.replaceChildren(h('div', { class: 'error-note load-failed' }, `Could not load: ${err.message}`));
    });

  const setLive = (on) => {
    status.textContent = on ? 'Activity capture is on; this view refreshes every second.' : 'Activity capture is off. Turn on Live to record and follow activity.';
    stopPoll?.();
    stopPoll = on && !left ? startGuardedPoll('planner activity', refresh, POLL_MS) : null;
  };

  el.replaceChildren(section('Status', status, live, proc), section('Topology', drawing), section('Activity', list));
  fillFrom(proc, () => api.get('/api/system/stats'), processLine);
  fillFrom(
    live,
    () => api.get('/api/debug'),
    (res) => {
      const enabled = Boolean(res?.enabled);
      if (enabled) setLive(true);
      else {
        setLive(false);
        refreshOnce();
      }
      return checkbox('Live', enabled, async (on, input) => setLive(await setCapture(on, input)), { class: 'live-toggle' });
    },
  ).then(() => {
    if (!live.querySelector('input')) {
      status.textContent = '';
      refreshOnce();
    }
  });

  return () => {
    left = true;
    stopPoll?.();
    stopPoll = null;
  };
});
