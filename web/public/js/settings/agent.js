// Agent: what the agent does with its edits (the same choice as the top bar's) and its turn
// limit.
import { $, h } from '../dom.js';
import { emit, on, state, folderOpen } from '../state.js';
import { hint, row, section } from './common.js';
import { registerSettingsPanel } from './registry.js';

const TURN_LIMIT = 40;

registerSettingsPanel('Agent', (el) => {
  // The class lets the workspace code disable auto-apply here too for an untrusted folder.
  const mode = h(
    'select',
    { class: 'select apply-mode-select', 'aria-label': 'Agent edits' },
    h('option', { value: 'propose' }, 'Propose edits for review'),
    h('option', { value: 'auto_apply' }, 'Apply edits automatically'),
  );
  const sync = () => {
    const untrusted = folderOpen() && !state.workspace.trusted;
    mode.querySelector('option[value="auto_apply"]').disabled = untrusted;
    mode.value = state.applyMode === 'auto_apply' && !untrusted ? 'auto_apply' : 'propose';
  };
  sync();
  mode.addEventListener('change', () => {
    // The top bar's selector owns the state: set it and let its own change handler run.
    const top = $('#apply-mode');
    if (top) {
      top.value = mode.value;
      top.dispatchEvent(new Event('change'));
    } else {
      state.applyMode = mode.value;
      emit('apply-mode', state.applyMode);
    }
  });
  el.replaceChildren(
    section(
      'Edits',
      row('Agent edits', mode),
      hint('In an untrusted folder edits are always proposed.'),
    ),
    section(
      'Safety limits',
      hint(
        `An agent run stops after ${TURN_LIMIT} turns by default, so a model that loops cannot run forever. Change the limit with the configuration key `,
        h('code', {}, 'code.agent_safety_max_turns'),
        ' in config.yaml (0 or less means the default).',
      ),
    ),
  );
  const offMode = on('apply-mode', sync);
  const offWorkspace = on('workspace', sync);
  return () => {
    offMode();
    offWorkspace();
  };
});
