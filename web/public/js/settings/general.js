// General: theme, the cluster summary, the default provider and model for new chats, and
// draft mode.
import { runCommand } from '../commands.js';
import { h } from '../dom.js';
import { prefs, setPref } from '../prefs.js';
import { on, state } from '../state.js';
import { checkbox, hint, row, section, select } from './common.js';
import { registerSettingsPanel } from './registry.js';

const THEMES = [
  ['dark', 'Dark'],
  ['light', 'Light'],
  ['system', 'Follow system'],
];

const clusterText = (c) => (c ? `${c.online} of ${c.total} nodes online` : 'Waiting for the first cluster report…');

registerSettingsPanel('General', (el) => {
  const cluster = h('span', { class: 'cluster-summary' }, clusterText(state.cluster));
  el.replaceChildren(
    section(
      'Appearance',
      row('Theme', select(THEMES, prefs.theme || 'dark', (v) => setPref('theme', v), { 'aria-label': 'Theme' })),
    ),
    section('Cluster', row('Inference nodes', cluster)),
    section(
      'Chat',
      row(
        'Default model',
        h('button', { class: 'btn', type: 'button', onclick: () => runCommand('settings.setDefaultModel') }, 'Set current as default'),
      ),
      hint('New chat sessions start with the provider and model chosen in the top bar when you press this.'),
      checkbox('Draft mode: a quick local draft first, upgraded by a remote provider for hard questions', prefs.draft_mode, (v) => setPref('draft_mode', v)),
    ),
  );
  return on('cluster', (c) => (cluster.textContent = clusterText(c)));
});
