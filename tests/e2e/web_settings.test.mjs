// The settings window in a real browser against the real coordinator and the fake model
// server: every category loads, the node table marks hosts registered twice, provider keys
// are refused without a model and never kept on the page, MCP servers are removed by
// sending the whole list, the Developer filter works on what it loaded, and the Planner
// polls only while it is open. All nodes and providers live on loopback addresses.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { startStack, waitUntil } from './support.mjs';

const step = { timeout: 30_000 };

const CATEGORIES = ['General', 'Workspace', 'Rules', 'MCP', 'Inference Source', 'Agent', 'Planner', 'Editor', 'Developer', 'Keyboard Shortcuts', 'About'];

// Seconds since local midnight of an HH:MM:SS text.
const secondsOfDay = (text) => {
  const [h, m, s] = text.split(':').map(Number);
  return h * 3600 + m * 60 + s;
};
const nowSecondsOfDay = () => {
  const d = new Date();
  return d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds();
};

describe('settings window in a browser', () => {
  let stack;
  let browser;
  let page;
  const requests = []; // { method, path, body } of every API request the page made

  const url = () => stack.coordinator.url;
  const send = (method, p, body) =>
    fetch(`${url()}${p}`, { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const toast = (text) => page.locator('.toast', { hasText: text });
  const panel = (name) => page.locator(`.settings-panel[data-panel="${name}"]`);
  const sent = (method, p) => requests.filter((r) => r.method === method && r.path === p);

  async function openCategory(name) {
    if (!(await page.locator('.modal').count())) {
      await page.keyboard.press('Control+Shift+P');
      await page.locator('.palette input').fill('View: Open Settings');
      await page.keyboard.press('Enter');
    }
    await page.locator(`.modal-nav button[data-category="${name}"]`).click();
    await panel(name).waitFor();
  }

  before(async () => {
    stack = await startStack();
    // Two nodes on one loopback host, as a machine registered twice would be.
    for (const [id, address] of [
      ['twin-a', '127.0.0.2:11434'],
      ['twin-b', '127.0.0.2:1234'],
    ]) {
      const res = await send('POST', '/v1/nodes/register', { id, address, models: ['m1'], healthy: true });
      assert.equal(res.status, 201, await res.text());
    }
    browser = await launchBrowser(url());
    page = browser.page;
    page.setDefaultTimeout(10_000);
    page.on('request', (req) => {
      const u = new URL(req.url());
      requests.push({ method: req.method(), path: u.pathname, query: u.search, body: req.postData() });
    });
    await page.goto(`${browser.baseURL}/`);
    await page.waitForFunction(() => document.body.dataset.workspaceReady === '1', null, { timeout: 20_000 });
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await stack?.stop();
  }, { timeout: 30_000 });

  test('every category opens in order and loads without a failure', step, async () => {
    await openCategory('General');
    const names = await page.locator('.modal-nav button').allTextContents();
    assert.deepEqual(names, CATEGORIES);
    for (const name of CATEGORIES) {
      await openCategory(name);
      // Each panel's loads have settled once nothing says Loading… any more.
      await page.waitForFunction((n) => {
        const el = document.querySelector(`.settings-panel[data-panel="${n}"]`);
        return el && !el.textContent.includes('Loading…') && el.children.length > 0;
      }, name);
      assert.equal(await panel(name).locator('.load-failed').count(), 0, `${name}: ${await panel(name).textContent()}`);
    }
    await browser.screenshot('settings-about');
  });

  test('a load failure shows in the panel with the server text', step, async () => {
    await page.route('**/api/cache/stats', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'cache unavailable\n' }));
    try {
      await openCategory('Developer');
      await panel('Developer').locator('.load-failed', { hasText: 'Could not load: cache unavailable' }).waitFor();
      // The other sections still load.
      await panel('Developer').locator('.cluster-line').waitFor();
    } finally {
      await page.unroute('**/api/cache/stats');
    }
  });

  test('the node table marks nodes sharing a host and moves with the arrow keys', step, async () => {
    await openCategory('Inference Source');
    const row = (id) => panel('Inference Source').locator(`tr.node-row[data-id="${id}"]`);
    await row('twin-a').waitFor();
    assert.ok(await row('twin-a').evaluate((el) => el.classList.contains('duplicate-host')));
    assert.ok(await row('twin-b').evaluate((el) => el.classList.contains('duplicate-host')));
    const others = await panel('Inference Source').locator('tr.node-row:not(.duplicate-host)').count();
    assert.ok(others >= 1, 'the self-registered local node is on a host of its own');
    await browser.screenshot('settings-inference');

    const ids = await panel('Inference Source').locator('tr.node-row').evaluateAll((rows) => rows.map((r) => r.dataset.id));
    await panel('Inference Source').locator('tr.node-row').first().focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), ids[1]);
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), ids[0]);

    // Attaching a third server on that host is refused; the toast carries the server's text.
    await panel('Inference Source').getByLabel('Node address').fill('127.0.0.2:8000');
    await panel('Inference Source').getByRole('button', { name: 'Attach' }).click();
    await toast('already registered').waitFor();
  });

  test('provider keys: refused without a model, tested with a waiting button, cleared once added', step, async () => {
    await openCategory('Inference Source');
    const p = panel('Inference Source');
    const base = `http://127.0.0.1:${stack.fake.port}/v1`;
    const secret = 'sk-settings-suite-0123456789';
    await p.getByLabel('Service').selectOption('custom');
    await p.getByLabel('Base address').fill(base);
    await p.getByLabel('API key').fill(secret);
    await p.getByRole('button', { name: 'Add Key' }).click();
    await toast('Add Key needs a model.').waitFor();
    assert.deepEqual(sent('POST', '/api/providers'), []);

    // Test stays "Verifying…" and disabled until its request settles.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/api/providers/verify', async (route) => {
      await held;
      await route.continue();
    });
    try {
      await p.getByLabel('Model', { exact: true }).fill('llama3:8b');
      const testButton = p.getByRole('button', { name: 'Test' });
      await testButton.click();
      const busy = p.getByRole('button', { name: 'Verifying…' });
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      release();
      await p.locator('.verify-result').filter({ hasText: /OK|Failed/ }).waitFor();
      assert.equal(await testButton.isDisabled(), false);
    } finally {
      release();
      await page.unroute('**/api/providers/verify');
    }

    await p.getByRole('button', { name: 'Add Key' }).click();
    const keyRow = p.locator('tr.key-row[data-name^="custom-"]');
    await keyRow.waitFor();
    assert.equal(await p.getByLabel('API key').inputValue(), '');
    const added = sent('POST', '/api/providers');
    assert.equal(added.length, 1);
    assert.deepEqual(
      { ...JSON.parse(added[0].body), api_key: undefined },
      { provider: 'custom', base_url: base, model: 'llama3:8b', api_key: undefined, expires_at: '', tier: '' },
    );
    // The key is nowhere on the page, and the top bar's provider list knows the new one.
    assert.equal((await page.content()).includes(secret), false);
    const name = await keyRow.getAttribute('data-name');
    await page.locator(`#chat-provider option[value="${name}"]`).waitFor({ state: 'attached' });
  });

  test('removing an MCP server sends the full list without it', step, async () => {
    const servers = [
      { name: 'alpha', command: '/nonexistent/kw-mcp-alpha' },
      { name: 'beta', command: '/nonexistent/kw-mcp-beta', args: ['--flag', 'x'] },
    ];
    assert.equal((await send('PUT', '/api/mcp/servers', { servers })).status, 200);
    await openCategory('MCP');
    const row = (name) => panel('MCP').locator(`tr.mcp-row[data-name="${name}"]`);
    await row('beta').waitFor();
    assert.equal(await row('beta').locator('td').nth(1).textContent(), '/nonexistent/kw-mcp-beta --flag x');
    assert.match(await row('alpha').locator('.mcp-status').textContent(), /^(starting…|error: .+|not running)$/);

    await row('alpha').getByRole('button', { name: 'Remove' }).click();
    await page.locator('.dialog').getByRole('button', { name: 'Remove' }).click();
    await waitUntil(async () => sent('PUT', '/api/mcp/servers').length === 1, 'the PUT of the server list');
    assert.deepEqual(JSON.parse(sent('PUT', '/api/mcp/servers')[0].body), { servers: [servers[1]] });
    await row('alpha').waitFor({ state: 'detached' });
    const stored = await (await send('GET', '/api/mcp/servers')).json();
    assert.deepEqual(stored.servers, [servers[1]]);

    // Adding asks for a unique name, the command and the arguments, and appends to the list.
    const answer = async (text) => {
      await page.locator('.dialog input').fill(text);
      await page.locator('.dialog input').press('Enter');
    };
    await panel('MCP').getByRole('button', { name: 'Add Server…' }).click();
    await answer('beta');
    await page.locator('.dialog', { hasText: 'is taken' }).waitFor();
    await answer('gamma');
    await answer('/nonexistent/kw-mcp-gamma');
    await answer(' -a   b ');
    await waitUntil(async () => sent('PUT', '/api/mcp/servers').length === 2, 'the second PUT');
    assert.deepEqual(JSON.parse(sent('PUT', '/api/mcp/servers')[1].body), {
      servers: [servers[1], { name: 'gamma', command: '/nonexistent/kw-mcp-gamma', args: ['-a', 'b'] }],
    });
    await row('gamma').waitFor();

    // Servers that start, stop or change elsewhere show without a Refresh.
    const current = (await (await send('GET', '/api/mcp/servers')).json()).servers;
    assert.equal((await send('PUT', '/api/mcp/servers', { servers: [...current, { name: 'delta', command: '/nonexistent/kw-mcp-delta' }] })).status, 200);
    await row('delta').waitFor();
    await row('delta').locator('.mcp-status', { hasText: /^(error: .+|not running)$/ }).waitFor();
  });

  test('the Developer activity filter works on the loaded list, with today’s times', step, async () => {
    assert.equal((await send('POST', '/api/debug', { enabled: true })).status, 200);
    for (const a of [
      { kind: 'error', label: 'settings suite failure', detail: 'something broke' },
      { kind: 'ui_action', label: 'settings suite click' },
    ])
      assert.equal((await send('POST', '/api/activity', a)).status, 202);
    const before = sent('GET', '/api/activity').length;
    await openCategory('Developer');
    const log = panel('Developer').locator('.activity-row');
    await log.filter({ hasText: 'settings suite click' }).waitFor();
    assert.equal(sent('GET', '/api/activity').length, before + 1);
    assert.ok(await panel('Developer').locator('.capture-toggle').isChecked());

    await panel('Developer').getByLabel('Activity kind').selectOption('error');
    await log.filter({ hasText: 'settings suite click' }).waitFor({ state: 'detached' });
    assert.deepEqual(await log.evaluateAll((rows) => [...new Set(rows.map((r) => r.dataset.kind))]), ['error']);
    const time = await log.filter({ hasText: 'settings suite failure' }).locator('.activity-time').textContent();
    assert.ok(Math.abs(secondsOfDay(time) - nowSecondsOfDay()) <= 30, `shown ${time}`);
    await panel('Developer').getByLabel('Activity kind').selectOption('all');
    await log.filter({ hasText: 'settings suite click' }).waitFor();
    assert.equal(sent('GET', '/api/activity').length, before + 1, 'filtering fetched again');
  });

  test('the Planner polls only while open, shows today’s times and pulses the named source', step, async () => {
    assert.equal((await send('POST', '/api/debug', { enabled: true })).status, 200);
    await openCategory('Planner');
    const p = panel('Planner');
    await p.locator('.process-line').waitFor();
    const failure = p.locator('.activity-row', { hasText: 'settings suite failure' });
    await failure.waitFor();
    assert.ok(Math.abs(secondsOfDay(await failure.locator('.activity-time').textContent()) - nowSecondsOfDay()) <= 30);
    // The UI kind is not one the Planner lists.
    assert.equal(await p.locator('.activity-row', { hasText: 'settings suite click' }).count(), 0);

    assert.equal((await send('POST', '/api/activity', { kind: 'inference', label: 'answered by twin-b' })).status, 202);
    await p.locator('line.edge.pulse[data-source="node:twin-b"]').waitFor();
    assert.equal(await p.locator('line.edge.pulse[data-source="node:twin-a"]').count(), 0);

    const polls = () => sent('GET', '/api/activity').length;
    const start = polls();
    await waitUntil(async () => polls() >= start + 2, 'two planner polls', 5000);
    await openCategory('Keyboard Shortcuts');
    const afterLeaving = polls();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(polls(), afterLeaving, 'the planner kept polling after it was left');
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });
  });

  test('saving global rules refreshes the rules status', step, async () => {
    await openCategory('Rules');
    const status = panel('Rules').locator('.rules-status.global');
    assert.equal(await status.textContent(), 'None set');
    assert.equal(await panel('Rules').locator('.rules-status.project').textContent(), 'Open a folder to check');
    await panel('Rules').getByRole('button', { name: 'Edit Global Rules…' }).click();
    await page.locator('.dialog textarea').fill('Answer in English.\nPrefer small functions.');
    await page.locator('.dialog').getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => document.querySelector('.rules-status.global')?.textContent === 'Active');
    assert.equal((await (await send('GET', '/api/rules/global')).json()).content, 'Answer in English.\nPrefer small functions.');
    await page.keyboard.press('Escape');
  });

  test('editor controls write their preferences', step, async () => {
    await openCategory('Editor');
    const p = panel('Editor');
    await p.getByLabel('Word wrap').selectOption('bounded');
    await p.getByLabel('Languages without completion').fill(' markdown, ,plaintext ');
    await p.getByLabel('Languages without completion').press('Tab');
    // Control characters are stored inverted: unticking the box sets the flag.
    await p.getByLabel('Render control characters').uncheck();
    await waitUntil(async () => {
      const stored = await (await send('GET', '/api/ui/prefs')).json();
      return stored.word_wrap === 'bounded' && stored.render_control_chars_disabled === true && JSON.stringify(stored.completion_disabled_langs) === '["markdown","plaintext"]';
    }, 'the preferences to be stored');
    await page.keyboard.press('Escape');
  });

  test('the Agent panel and the top bar share one apply mode', step, async () => {
    await openCategory('Agent');
    const mode = panel('Agent').getByLabel('Agent edits');
    await mode.selectOption('auto_apply');
    assert.equal(await page.locator('#apply-mode').inputValue(), 'auto_apply');
    assert.equal(await page.locator('#status-apply').textContent(), 'auto-apply');
    await page.locator('#apply-mode').selectOption('propose');
    assert.equal(await mode.inputValue(), 'propose');
    await page.keyboard.press('Escape');
  });

  test('the page asked no other host for anything', () => {
    assert.deepEqual(browser.foreign, []);
    assert.deepEqual(browser.problems, []);
  });
});
