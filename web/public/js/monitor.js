// The title bar's resource monitor and the cluster summary. Both read the coordinator's
// operations endpoints; a coordinator without them leaves the monitor hidden and stops
// asking.
import * as api from './api.js';
import { h, $ } from './dom.js';
import { startGuardedPoll } from './poll.js';
import { state, emit } from './state.js';

let previous = null; // last stats sample, for network rates

const mb = (kb) => (kb / 1024).toFixed(0);
const gb = (kb) => (kb / 1024 / 1024).toFixed(1);

function renderStats(stats) {
  const el = $('#resource-monitor');
  let net = '—';
  if (previous && stats.ts > previous.ts) {
    const seconds = (stats.ts - previous.ts) / 1000;
    const inMbit = (((stats.net_bytes_in - previous.net_bytes_in) * 8) / 1e6 / seconds).toFixed(2);
    const outMbit = (((stats.net_bytes_out - previous.net_bytes_out) * 8) / 1e6 / seconds).toFixed(2);
    net = `↓${inMbit} ↑${outMbit} Mbit/s`;
  }
  previous = stats;
  el.hidden = false;
  el.replaceChildren(
    h('span', {}, 'CPU ', h('b', {}, `${Number(stats.cpu_percent ?? 0).toFixed(0)}%`)),
    h('span', {}, 'MEM ', h('b', {}, `${mb(stats.rss_kb ?? 0)} MB`)),
    h('span', {}, 'DISK ', h('b', {}, `${gb(stats.disk_used_kb ?? 0)}/${gb(stats.disk_total_kb ?? 0)} GB`)),
    h('span', {}, 'NET ', h('b', {}, net)),
  );
}

// Starts one poll that stops for good once the coordinator says it has no such route.
function pollUnlessMissing(name, fn, interval) {
  const stop = startGuardedPoll(
    name,
    async () => {
      try {
        await fn();
      } catch (err) {
        if (api.isMissingRoute(err)) stop();
        throw err;
      }
    },
    interval,
  );
  return stop;
}

export function startMonitors() {
  pollUnlessMissing('resource monitor', async () => renderStats(await api.system.stats()), 2000);
  pollUnlessMissing(
    'cluster status',
    async () => {
      const res = await api.system.cluster();
      state.cluster = { online: res?.nodes_online ?? 0, total: res?.nodes_total ?? 0 };
      emit('cluster', state.cluster);
    },
    30000,
  );
}
