// The settings panels' pure logic, kept free of the page so it can be checked in Node:
// host matching in the node table, the planner's topology and pulses, activity filtering,
// figures and the shortcut search.

// The host part of a node address: everything before the port's colon ("[::1]:11434" keeps
// its brackets' content). An address without a port is all host.
export function hostOf(address) {
  const text = String(address ?? '').trim();
  if (!text) return '';
  if (text.startsWith('[')) {
    const end = text.indexOf(']');
    return end > 0 ? text.slice(1, end).toLowerCase() : text.toLowerCase();
  }
  const colon = text.indexOf(':');
  return (colon < 0 ? text : text.slice(0, colon)).toLowerCase();
}

// Ids of the nodes whose host is shared with another node. Nodes without an address (a
// browser node, say) share nothing.
export function duplicateHostIds(nodes) {
  const byHost = new Map();
  for (const node of nodes ?? []) {
    const host = hostOf(node.address);
    if (!host) continue;
    if (!byHost.has(host)) byHost.set(host, []);
    byHost.get(host).push(node.id);
  }
  const ids = new Set();
  for (const group of byHost.values()) if (group.length > 1) for (const id of group) ids.add(id);
  return ids;
}

// Milliseconds since 1970 as the local wall-clock time, HH:MM:SS.
export function clockTime(ms) {
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// Newest first, whatever order the records came in; the sort is stable for equal times.
export const newestFirst = (records) => [...(records ?? [])].sort((a, b) => (b.timestamp ?? 0) - (a.timestamp ?? 0));

export const DEVELOPER_KINDS = ['all', 'error', 'warning', 'tool_call', 'inference'];
export const PLANNER_KINDS = ['planning', 'tool_call', 'tool_result', 'inference', 'error'];

// The Developer log: one kind (or all), the newest `max` first.
export function filterActivity(records, kind = 'all', max = 100) {
  const kept = kind === 'all' ? records ?? [] : (records ?? []).filter((a) => a.kind === kind);
  return newestFirst(kept).slice(0, max);
}

// The Planner list: only the kinds that tell what the planner is doing, newest first.
export const plannerActivity = (records) => newestFirst((records ?? []).filter((a) => PLANNER_KINDS.includes(a.kind)));

// A cache hit rate (0 to 1) as a percentage with one decimal.
export function hitRatePercent(rate) {
  const n = Number(rate);
  return `${(Number.isFinite(n) ? n * 100 : 0).toFixed(1)}%`;
}

// Cumulative CPU seconds as hours with two decimals; byte counts as megabytes.
export const cpuHours = (secs) => (Number(secs || 0) / 3600).toFixed(2);
export const megabytes = (bytes) => (Number(bytes || 0) / (1024 * 1024)).toFixed(1);

// What an MCP server row says about it, from its status entry (absent while starting).
export function mcpStatusText(status) {
  if (!status) return 'starting…';
  if (status.error) return `error: ${status.error}`;
  if (status.running) return `${status.tools ?? 0} ${status.tools === 1 ? 'tool' : 'tools'}`;
  return 'not running';
}

export const MAX_TOPOLOGY_SOURCES = 6;

// The topology's sources: nodes first, then provider keys, at most `max`; `more` counts the
// rest. Each carries the words that tie an activity to it.
export function topologySources(nodes, providers, max = MAX_TOPOLOGY_SOURCES) {
  const all = [
    ...(nodes ?? []).map((n) => ({
      kind: 'node',
      id: `node:${n.id}`,
      title: n.id,
      detail: n.backend || 'ollama',
      down: !n.healthy,
      tokensIn: n.tokens_in ?? 0,
      tokensOut: n.tokens_out ?? 0,
      keys: [n.id, n.address, 'local', 'hybrid'],
    })),
    ...(providers ?? []).map((p) => ({
      kind: 'provider',
      id: `provider:${p.name}`,
      title: p.name,
      detail: p.model ?? '',
      down: Boolean(p.expired) || !p.has_key,
      keys: [p.name, p.model, 'hybrid', 'remote'],
    })),
  ];
  return { sources: all.slice(0, max), more: Math.max(0, all.length - max) };
}

export const PULSE_KINDS = ['node_selected', 'inference'];
export const PULSE_WINDOW_MS = 5000;

// Ids of the sources whose edge pulses: a recent node choice or inference whose label or
// node mentions one of the source's words, in any case.
export function pulsingSourceIds(sources, records, now = Date.now()) {
  const recent = (records ?? []).filter((a) => PULSE_KINDS.includes(a.kind) && now - Number(a.timestamp ?? 0) <= PULSE_WINDOW_MS);
  const texts = recent.map((a) => `${a.label ?? ''}\n${a.node ?? ''}`.toLowerCase());
  const ids = new Set();
  for (const source of sources ?? []) {
    const keys = source.keys.filter((k) => typeof k === 'string' && k.trim()).map((k) => k.toLowerCase());
    if (texts.some((t) => keys.some((k) => t.includes(k)))) ids.add(source.id);
  }
  return ids;
}

// The build line: toolchain, and the first 7 characters of the revision when known.
export function versionLine(v) {
  if (!v) return '';
  let line = v.toolchain_version ? `Built with ${v.toolchain_version}` : 'Version unknown';
  if (v.vcs_revision) line += ` · revision ${String(v.vcs_revision).slice(0, 7)}${v.vcs_modified ? ' (modified)' : ''}`;
  return line;
}

// Rows of the shortcut table whose label or keys contain the query, in any case.
export function filterShortcuts(rows, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return rows;
  return rows.filter(([label, keys]) => label.toLowerCase().includes(q) || keys.toLowerCase().includes(q));
}

// A comma-separated field as a list: trimmed, no empty entries.
export const splitList = (text) =>
  String(text ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);

// An RFC 3339 time as a date, or '' for the unset (year 1) time.
export function dateOnly(text) {
  if (!text || String(text).startsWith('0001-')) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 10);
}
