// Remote provider keys: the form that adds one (presets, model list, test) and the table of
// stored keys. A key typed into the form is read from the field only when a request is
// sent, never copied into page state or logged, and the field is cleared once it is added.
import * as api from '../api.js';
import { h } from '../dom.js';
import { confirmDialog, toast, toastError } from '../dialogs.js';
import { act, busyButton, row, select, table } from './common.js';
import { dateOnly } from './logic.js';

// Hosted OpenAI-compatible services: [provider id, label, base address, default model].
export const PRESETS = [
  ['openai', 'OpenAI', 'https://api.openai.com/v1', 'gpt-4o-mini'],
  ['openrouter', 'OpenRouter', 'https://openrouter.ai/api/v1', 'openai/gpt-4o-mini'],
  ['groq', 'Groq', 'https://api.groq.com/openai/v1', 'llama-3.1-8b-instant'],
  ['together', 'Together', 'https://api.together.xyz/v1', 'meta-llama/Llama-3.3-70B-Instruct-Turbo'],
  ['fireworks', 'Fireworks', 'https://api.fireworks.ai/inference/v1', 'accounts/fireworks/models/llama-v3p1-8b-instruct'],
  ['deepseek', 'DeepSeek', 'https://api.deepseek.com/v1', 'deepseek-chat'],
  ['nvidia', 'NVIDIA NIM', 'https://integrate.api.nvidia.com/v1', 'meta/llama-3.1-8b-instruct'],
  ['custom', 'Custom', '', ''],
];

const TIERS = [
  ['', 'No tier'],
  ['free', 'free'],
  ['capped', 'capped'],
  ['paid', 'paid'],
];

// `onAdded` runs after a key was stored (the table and the top bar reload).
export function keyForm(onAdded) {
  const input = (props) => h('input', { class: 'input', type: 'text', spellcheck: 'false', autocomplete: 'off', ...props });
  const baseURL = input({ placeholder: 'https://…/v1', 'aria-label': 'Base address' });
  const key = input({ type: 'password', placeholder: 'API key', 'aria-label': 'API key', autocomplete: 'new-password' });
  const model = input({ placeholder: 'model', 'aria-label': 'Model' });
  const modelChoices = h('select', { class: 'select', hidden: true, 'aria-label': 'Fetched models' });
  modelChoices.addEventListener('change', () => (model.value = modelChoices.value));
  const expires = h('input', { class: 'input', type: 'date', 'aria-label': 'Expires' });
  const tier = select(TIERS, '', () => {}, { 'aria-label': 'Tier' });
  const result = h('div', { class: 'verify-result', role: 'status' });
  const presetId = () => preset.value;
  const preset = select(
    PRESETS.map(([id, label]) => [id, label]),
    'custom',
    (id) => {
      const [, , base, defaultModel] = PRESETS.find((p) => p[0] === id) ?? [];
      baseURL.value = base ?? '';
      model.value = defaultModel ?? '';
      modelChoices.hidden = true;
      result.replaceChildren();
    },
    { 'aria-label': 'Service' },
  );

  const fetchModels = busyButton(
    'Fetch Models',
    async () => {
      if (!baseURL.value.trim() || !key.value.trim()) return toast('Enter the base address and the key first.', { kind: 'warn' });
      try {
        const res = await api.post('/api/providers/models', { base_url: baseURL.value.trim(), api_key: key.value });
        const models = api.list(res?.models);
        if (!models.length) return toast('The service listed no models.', { kind: 'warn' });
        modelChoices.replaceChildren(...models.map((m) => h('option', { value: m }, m)));
        modelChoices.hidden = false;
        if (!model.value.trim()) model.value = models[0];
        modelChoices.value = models.includes(model.value) ? model.value : models[0];
      } catch (err) {
        toastError('Could not fetch models: ', err);
      }
      return undefined;
    },
    { busyLabel: 'Fetching…' },
  );

  const test = busyButton('Test', async () => {
    result.replaceChildren();
    try {
      const res = await api.post('/api/providers/verify', { base_url: baseURL.value.trim(), api_key: key.value, model: model.value.trim() });
      result.replaceChildren(h('span', { class: res?.ok ? 'status-ok' : 'status-bad' }, res?.ok ? 'OK' : 'Failed'), res?.detail ? ` — ${res.detail}` : '');
    } catch (err) {
      toastError('Test failed: ', err);
    }
  });

  const add = busyButton(
    'Add Key',
    async () => {
      const missing = [!baseURL.value.trim() && 'base address', !key.value.trim() && 'key', !model.value.trim() && 'model'].filter(Boolean);
      if (missing.length) {
        toast(`Add Key needs a ${missing.join(', a ')}.`, { kind: 'error' });
        return;
      }
      const id = presetId();
      try {
        const res = await api.post('/api/providers', {
          provider: id,
          base_url: baseURL.value.trim(),
          model: model.value.trim(),
          api_key: key.value,
          expires_at: expires.value || '',
          tier: tier.value,
        });
        key.value = '';
        result.replaceChildren();
        toast(`Added ${res?.name ?? 'the key'}${res?.active ? ' (active)' : ''}.`, { kind: 'success' });
        onAdded();
      } catch (err) {
        toastError('Could not add the key: ', err);
      }
    },
    { busyLabel: 'Adding…', class: 'btn btn-primary' },
  );

  return h(
    'div',
    { class: 'key-form' },
    row('Service', preset),
    row('Base address', baseURL),
    row('API key', key),
    row('Model', h('div', { class: 'settings-inline' }, model, modelChoices)),
    row('Expires', h('div', { class: 'settings-inline' }, expires, tier)),
    h('div', { class: 'button-row' }, fetchModels, test, add),
    result,
  );
}

// Replaces a key's model cell with a chooser: a list when the service names its models, a
// text field otherwise.
async function changeModel(cell, provider, reload) {
  let models = [];
  try {
    models = api.list((await api.post('/api/providers/models', { name: provider.name }))?.models);
  } catch (err) {
    console.warn(`models of ${provider.name} unavailable:`, err.message);
  }
  const field = models.length
    ? h('select', { class: 'select', 'aria-label': 'Model' }, models.map((m) => h('option', { value: m }, m)))
    : h('input', { class: 'input', type: 'text', value: provider.model ?? '', 'aria-label': 'Model', spellcheck: 'false' });
  if (models.includes(provider.model)) field.value = provider.model;
  const save = busyButton(
    'Save',
    async () => {
      const value = field.value.trim();
      if (!value) return toast('Choose a model.', { kind: 'warn' });
      if (await act('Could not change the model: ', () => api.post(`/api/providers/${encodeURIComponent(provider.name)}/model`, { model: value }))) reload();
      return undefined;
    },
    { busyLabel: 'Saving…', class: 'btn btn-small btn-primary' },
  );
  cell.replaceChildren(h('div', { class: 'settings-inline' }, field, save, h('button', { class: 'btn btn-small', onclick: reload }, 'Cancel')));
  field.focus();
}

// `changed` runs after activating or deleting (the table and the top bar reload).
export function keyTable(providers, { reload, changed }) {
  if (!providers.length) return h('div', { class: 'empty-note' }, 'No provider keys yet.');
  const rows = providers.map((p) => {
    const name = encodeURIComponent(p.name);
    const modelCell = h('td', {});
    const showModel = () =>
      modelCell.replaceChildren(
        h('span', { class: 'mono' }, p.model || '—'),
        ' ',
        h('button', { class: 'btn btn-small', onclick: () => changeModel(modelCell, p, reload) }, 'Change'),
      );
    showModel();
    const expiry = dateOnly(p.expires_at);
    return h(
      'tr',
      { class: 'key-row', dataset: { name: p.name } },
      h('td', {}, p.provider || '—'),
      h('td', {}, h('span', { class: 'mono' }, p.name), p.key_label ? h('span', { class: 'muted' }, ` · key ${p.key_label}`) : null, p.has_key ? null : h('span', { class: 'pill pill-warn' }, 'no key')),
      modelCell,
      h('td', {}, p.tier || '—'),
      h('td', {}, dateOnly(p.added_at) || '—'),
      h('td', { class: p.expired ? 'status-bad' : '' }, expiry || '—', p.expired ? h('span', { class: 'pill pill-warn' }, 'expired') : null),
      h(
        'td',
        {},
        p.active
          ? h('span', { class: 'status-ok' }, 'Active')
          : busyButton(
              'Make Active',
              async () => {
                if (await act(`Could not activate ${p.name}: `, () => api.post(`/api/providers/${name}/activate`))) changed();
              },
              { busyLabel: 'Activating…', class: 'btn btn-small' },
            ),
      ),
      h(
        'td',
        { class: 'key-actions' },
        busyButton(
          'Verify',
          async () => {
            try {
              const res = await api.post('/api/providers/verify', { name: p.name });
              toast(`${p.name}: ${res?.ok ? 'OK' : 'Failed'}${res?.detail ? ` — ${res.detail}` : ''}`, { kind: res?.ok ? 'success' : 'error' });
            } catch (err) {
              toastError(`Could not verify ${p.name}: `, err);
            }
          },
          { class: 'btn btn-small' },
        ),
        h(
          'button',
          {
            class: 'btn btn-small btn-danger',
            onclick: async () => {
              const ok = await confirmDialog({ title: 'Delete this key?', message: `The key ${p.name} is removed from the secrets file.`, okLabel: 'Delete', danger: true });
              if (ok && (await act(`Could not delete ${p.name}: `, () => api.del(`/api/providers/${name}`)))) changed();
            },
          },
          'Delete',
        ),
      ),
    );
  });
  return table(['Provider', 'Name', 'Model', 'Tier', 'Added', 'Expires', 'Status', ''], rows, { class: 'settings-table key-table' });
}
