// The official openai SDK talking to the coordinator as if it were the OpenAI API, with the
// fake model server behind it. What a user's editor plugin or script would do, unchanged.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { startStack } from './support.mjs';

const fakeAnswer = 'Hello from the fake model.';
const model = 'llama3:8b';
const testTimeout = { timeout: 20_000 };

// No retries: a failing call must surface at once, not after back-off.
const clientFor = (stack, apiKey = 'unused') =>
  new OpenAI({ baseURL: stack.baseURL, apiKey, maxRetries: 0, timeout: 10_000 });

const ask = (content) => ({ model, messages: [{ role: 'user', content }] });

describe('coordinator through the openai SDK', () => {
  let stack;
  let client;

  before(async () => {
    stack = await startStack();
    client = clientFor(stack);
  }, testTimeout);

  after(async () => {
    await stack?.stop();
  }, testTimeout);

  test('answers a chat completion in the OpenAI shape', testTimeout, async () => {
    const before = Date.now() / 1000;
    const res = await client.chat.completions.create(ask('hi'));
    const afterCall = Date.now() / 1000;

    assert.equal(res.choices[0].message.content, fakeAnswer, stack.logs());
    assert.match(res.id, /^chatcmpl-[0-9a-f]{16}$/);
    assert.equal(res.object, 'chat.completion');
    assert.equal(res.model, model);
    assert.equal(res.choices.length, 1);
    assert.equal(res.choices[0].index, 0);
    assert.equal(res.choices[0].message.role, 'assistant');
    // The model server's own counts (the fake reports 7 and 5).
    assert.deepEqual(res.usage, { prompt_tokens: 7, completion_tokens: 5, total_tokens: 12 });
    // Seconds, not milliseconds.
    assert.ok(Number.isInteger(res.created), `created ${res.created}`);
    assert.ok(res.created >= Math.floor(before) - 2 && res.created <= Math.ceil(afterCall) + 2, `created ${res.created}`);
  });

  test('streams the answer piece by piece as chat.completion.chunk events', testTimeout, async () => {
    // A conversation of its own, so no earlier answer can be replayed in one piece.
    const stream = await client.chat.completions.create({ ...ask('hi, streamed'), stream: true });
    let text = '';
    const chunks = [];
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      chunks.push(chunk);
    }

    assert.equal(text, fakeAnswer, stack.logs());
    const ids = new Set(chunks.map((c) => c.id));
    assert.equal(ids.size, 1, `ids ${[...ids]}`);
    assert.match(chunks[0].id, /^chatcmpl-[0-9a-f]{16}$/);
    for (const c of chunks) assert.equal(c.object, 'chat.completion.chunk');

    const withChoices = chunks.filter((c) => c.choices?.length > 0);
    const finishes = withChoices.map((c) => c.choices[0].finish_reason);
    assert.equal(finishes.at(-1), 'stop');
    assert.ok(finishes.slice(0, -1).every((f) => f === null), `finish reasons ${JSON.stringify(finishes)}`);
    // The fake answers word by word; a coordinator that buffered the answer would send one piece.
    const contentChunks = withChoices.filter((c) => c.choices[0].delta?.content);
    assert.ok(contentChunks.length > 1, `content arrived in ${contentChunks.length} chunk(s)`);
  });

  test('lists the models the local node offers', testTimeout, async () => {
    const page = await client.models.list();
    const ids = page.data.map((m) => m.id);
    assert.ok(ids.includes(model), `models ${JSON.stringify(ids)}`);
    for (const m of page.data) assert.equal(m.object, 'model');
  });

  test('answers the same question asked twice, each time as its own completion', testTimeout, async () => {
    const first = await client.chat.completions.create(ask('same question twice'));
    const second = await client.chat.completions.create(ask('same question twice'));
    assert.equal(first.choices[0].message.content, fakeAnswer);
    assert.equal(second.choices[0].message.content, fakeAnswer);
    assert.match(second.id, /^chatcmpl-[0-9a-f]{16}$/);
    assert.notEqual(second.id, first.id);
  });
});

describe('coordinator with an API key through the openai SDK', () => {
  let stack;

  before(async () => {
    stack = await startStack({ extraConfig: 'auth:\n  api_key: test-key' });
  }, testTimeout);

  after(async () => {
    await stack?.stop();
  }, testTimeout);

  test('refuses a wrong key with an authentication error', testTimeout, async () => {
    await assert.rejects(clientFor(stack, 'wrong-key').chat.completions.create(ask('hi')), (err) => {
      assert.ok(err instanceof OpenAI.AuthenticationError, `got ${err?.constructor?.name}: ${err?.message}`);
      assert.equal(err.status, 401);
      return true;
    });
  });

  test('answers when the key is right', testTimeout, async () => {
    const res = await clientFor(stack, 'test-key').chat.completions.create(ask('hi'));
    assert.equal(res.choices[0].message.content, fakeAnswer, stack.logs());
  });
});
