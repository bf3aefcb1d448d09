// MCP: the outside tool servers the coordinator starts, with their state. The server list is
// replaced whole on every change, so adding and removing read the current list first and
// send it back complete.
import * as api from '../api.js';
import { h } from '../dom.js';
import { confirmDialog, promptDialog, toast } from '../dialogs.js';
import { act, fillFrom, hint, section, table } from './common.js';
import { mcpStatusText } from './logic.js';
import { registerSettingsPanel } from './registry.js';
import { startGuardedPoll } from '../poll.js';

const currentServers = async () => api.list((await api.get('/api/mcp/servers'))?.servers);

const commandLine = (s) => [s.command, ...api.list(s.args)].join(' ');

// Asks for a name not taken yet; null when the user cancels.
async function askName(taken) {
  let message = 'A short unique name for the server';
  for (;;) {
    const name = (await promptDialog({ title: 'Add MCP Server', message, placeholder: 'e.g. filesystem', okLabel: 'Next' }))?.trim();
    if (!name) return null;
    if (!taken.includes(name)) return name;
    message = `“${name}” is taken; choose another name`;
  }
}

async function addServer(reload) {
  let servers;
  try {
    servers = await currentServers();
  } catch (err) {
    toast(`Could not read the MCP servers: ${err.message}`, { kind: 'error' });
    return;
  }
  const name = await askName(servers.map((s) => s.name));
  if (!name) return;
  const command = (await promptDialog({ title: 'Add MCP Server', message: `Command that starts ${name}`, placeholder: 'e.g. npx', okLabel: 'Next' }))?.trim();
  if (!command) return;
  const argText = await promptDialog({ title: 'Add MCP Server', message: 'Arguments, separated by spaces (optional)', placeholder: 'e.g. -y @modelcontextprotocol/server-filesystem .', okLabel: 'Add' });
  if (argText === null) return;
  const args = argText.split(/\s+/).filter(Boolean);
  const ok = await act('Could not add the MCP server: ', async () => {
    // Read again: the list may have changed while the questions were open.
    const latest = await currentServers();
    await api.put('/api/mcp/servers', { servers: [...latest, { name, command, ...(args.length ? { args } : {}) }] });
  });
  if (ok) {
    toast(`Added ${name}; it is starting.`, { kind: 'success' });
    reload();
  }
}

async function removeServer(name, reload) {
  if (!(await confirmDialog({ title: 'Remove MCP Server?', message: `${name} is stopped and removed from the configuration.`, okLabel: 'Remove', danger: true }))) return;
  const ok = await act(`Could not remove ${name}: `, async () => {
    const servers = await currentServers();
    await api.put('/api/mcp/servers', { servers: servers.filter((s) => s.name !== name) });
  });
  if (ok) {
    toast(`Removed ${name}.`, { kind: 'success' });
    reload();
  }
}

function serverTable(res, reload) {
  const servers = api.list(res?.servers);
  if (!servers.length) return h('div', { class: 'empty-note' }, 'No MCP servers configured.');
  const statuses = new Map(api.list(res?.status).map((s) => [s.name, s]));
  const rows = servers.map((s) => {
    const status = statuses.get(s.name);
    const text = mcpStatusText(status);
    const cls = !status ? 'muted' : status.error ? 'status-bad' : status.running ? 'status-ok' : 'muted';
    return h(
      'tr',
      { class: 'mcp-row', dataset: { name: s.name } },
      h('td', {}, s.name),
      h('td', { class: 'mono' }, commandLine(s)),
      h('td', { class: `mcp-status ${cls}` }, text),
      h('td', {}, h('button', { class: 'btn btn-small btn-danger', onclick: () => removeServer(s.name, reload) }, 'Remove')),
    );
  });
  return table(['Name', 'Command', 'Status', ''], rows);
}

registerSettingsPanel('MCP', (el) => {
  const list = h('div', { class: 'mcp-list' });
  let shown = '';
  const reload = () =>
    fillFrom(
      list,
      () => api.get('/api/mcp/servers'),
      (res) => {
        shown = JSON.stringify(res);
        return serverTable(res, reload);
      },
    );
  // Servers start and stop in the background: the rows follow while the panel is open,
  // redrawn only when something changed.
  const stopWatching = startGuardedPoll(
    'mcp servers',
    async () => {
      if (!shown) return;
      const res = await api.get('/api/mcp/servers');
      const text = JSON.stringify(res);
      if (text !== shown) {
        shown = text;
        list.replaceChildren(serverTable(res, reload));
      }
    },
    1500,
  );
  el.replaceChildren(
    section(
      'MCP servers',
      hint('Tools of these Model Context Protocol servers are offered to the agent. Each is started as a child process of the coordinator.'),
      h('div', { class: 'button-row' }, h('button', { class: 'btn', type: 'button', onclick: () => addServer(reload) }, 'Add Server…'), h('button', { class: 'btn', type: 'button', onclick: reload }, 'Refresh')),
      list,
    ),
  );
  reload();
  return stopWatching;
});
