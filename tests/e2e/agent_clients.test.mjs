// Agent clients as their users run them, pointed at the coordinator's /v1 with the fake
// model server behind it in each of the three ways a model can be reached: an Ollama-style
// node, an OpenAI-compatible node and a remote provider. Each does a full tool-calling round
// trip, streamed and not, asks for JSON that fits a schema, reads usage, and gives up after
// one request when the failure is permanent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { createOpenAI } from '@ai-sdk/openai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { tool as langchainTool } from '@langchain/core/tools';
import { AIMessage, HumanMessage, ToolMessage } from '@langchain/core/messages';
import { ChatOpenAI } from '@langchain/openai';
import { embed, generateObject, generateText, stepCountIs, streamText, tool } from 'ai';
import OpenAI from 'openai';
import { z } from 'zod';

import { startStack } from './support.mjs';

const model = 'llama3:8b';
const testTimeout = { timeout: 30_000 };
const remoteKey = 'sk-remote-e2e';
// What the fake answers once it has a tool's result.
const answerFrom = (result) => `The tool said: ${result}`;
const weatherResult = JSON.stringify({ temp: 21, sky: 'clear' });

const sides = [
  { name: 'an Ollama-style node' },
  { name: 'an OpenAI-compatible node', provider: (port) => ['backend: lmstudio', `lmstudio_url: http://127.0.0.1:${port}/v1`] },
  {
    name: 'a remote provider',
    key: remoteKey,
    localNode: false,
    provider: (port) => [
      'backend: remote',
      'remote_default: acme',
      'remotes:',
      '  - name: acme',
      `    base_url: http://127.0.0.1:${port}/v1`,
      `    api_key: ${remoteKey}`,
      `    model: ${model}`,
    ],
  },
];

// A fetch that counts the calls a client makes.
function countingFetch() {
  const f = (url, init) => {
    f.calls += 1;
    return fetch(url, init);
  };
  f.calls = 0;
  return f;
}

for (const side of sides) {
  describe(`agent clients against ${side.name}`, () => {
    let stack;

    before(async () => {
      stack = await startStack({ fake: { strictModels: true, key: side.key }, provider: side.provider, localNode: side.localNode });
    }, testTimeout);

    after(async () => {
      await stack?.stop();
    }, testTimeout);

    describe('openai', () => {
      const client = (options = {}) => new OpenAI({ baseURL: stack.baseURL, apiKey: 'unused', timeout: 10_000, ...options });
      const weather = {
        type: 'function',
        function: {
          name: 'get_weather',
          description: 'The weather in a city',
          parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
          parse: JSON.parse,
          function: async ({ city }) => {
            assert.equal(typeof city, 'string');
            return weatherResult;
          },
        },
      };

      for (const stream of [false, true]) {
        test(`runTools does the whole round trip${stream ? ', streamed' : ''}`, testTimeout, async () => {
          const runner = client({ maxRetries: 0 }).chat.completions.runTools({
            model,
            // Each its own question: an answer from the cache would report no usage.
            messages: [{ role: 'user', content: `What is the weather in Paris?${stream ? ' (streamed)' : ''}` }],
            tools: [weather],
            stream,
            ...(stream ? { stream_options: { include_usage: true } } : {}),
          });
          assert.equal(await runner.finalContent(), answerFrom(weatherResult), stack.logs());
          const calls = runner.messages.filter((m) => m.role === 'assistant' && m.tool_calls?.length);
          assert.equal(calls.length, 1);
          assert.equal(calls[0].tool_calls[0].function.name, 'get_weather');
          assert.match(calls[0].tool_calls[0].id, /\S/);
          const usage = await runner.totalUsage();
          assert.ok(usage.prompt_tokens > 0 && usage.completion_tokens > 0, JSON.stringify(usage));
        });
      }

      test('stream helpers take the first delta and the usage chunk', testTimeout, async () => {
        const stream = client({ maxRetries: 0 }).chat.completions.stream({
          model,
          messages: [{ role: 'user', content: 'hi, stream helper' }],
          stream_options: { include_usage: true },
        });
        const done = await stream.finalChatCompletion();
        assert.equal(done.choices[0].message.role, 'assistant');
        assert.equal(done.choices[0].finish_reason, 'stop');
        assert.ok(done.choices[0].message.content.length > 0);
        assert.deepEqual(done.usage, { prompt_tokens: 7, completion_tokens: 5, total_tokens: 12 });
      });

      test('JSON mode answers JSON', testTimeout, async () => {
        const res = await client({ maxRetries: 0 }).chat.completions.create({
          model,
          messages: [{ role: 'user', content: 'Answer in JSON.' }],
          response_format: { type: 'json_object' },
        });
        assert.equal(typeof JSON.parse(res.choices[0].message.content), 'object');
      });

      test('a model nothing offers is a 404 with its code, asked once', testTimeout, async () => {
        const fetch = countingFetch();
        const started = Date.now();
        await assert.rejects(client({ fetch }).chat.completions.create({ model: 'nope:1b', messages: [{ role: 'user', content: 'hi' }] }), (err) => {
          assert.ok(err instanceof OpenAI.NotFoundError, `${err?.constructor?.name}: ${err?.message}`);
          assert.equal(err.code, 'model_not_found');
          assert.equal(err.type, 'invalid_request_error');
          return true;
        });
        assert.equal(fetch.calls, 1);
        assert.ok(Date.now() - started < 1000);
        // Streamed, the status comes before any chunk.
        await assert.rejects(client({ fetch }).chat.completions.create({ model: 'nope:1b', messages: [{ role: 'user', content: 'hi' }], stream: true }), OpenAI.NotFoundError);
        assert.equal(fetch.calls, 2);
      });
    });

    describe('ai with @ai-sdk/openai-compatible', () => {
      const provider = (fetch) => createOpenAICompatible({ name: 'kilnworth', baseURL: stack.baseURL, apiKey: 'unused', supportsStructuredOutputs: true, includeUsage: true, fetch });
      const weather = tool({
        description: 'The weather in a city',
        inputSchema: z.object({ city: z.string() }),
        execute: async () => weatherResult,
      });

      test('generateText calls a tool when it is required', testTimeout, async () => {
        const res = await generateText({
          model: provider()(model),
          prompt: 'What is the weather in Paris?',
          tools: { get_weather: weather },
          toolChoice: 'required',
          maxRetries: 0,
        });
        assert.equal(res.toolCalls.length, 1, stack.logs());
        assert.equal(res.toolCalls[0].toolName, 'get_weather');
        assert.equal(res.finishReason, 'tool-calls');
        assert.equal(res.toolResults[0].output, weatherResult);
      });

      test('generateText runs the tool loop to an answer', testTimeout, async () => {
        const res = await generateText({
          model: provider()(model),
          prompt: 'What is the weather in Paris?',
          tools: { get_weather: weather },
          stopWhen: stepCountIs(3),
          maxRetries: 0,
        });
        assert.equal(res.text, answerFrom(weatherResult));
        assert.equal(res.steps.length, 2);
        assert.equal(res.totalUsage.inputTokens, 14);
      });

      test('streamText streams the tool loop with usage', testTimeout, async () => {
        const res = streamText({
          model: provider()(model),
          prompt: 'What is the weather in Paris? (streamed)',
          tools: { get_weather: weather },
          stopWhen: stepCountIs(3),
          maxRetries: 0,
        });
        let text = '';
        for await (const piece of res.textStream) text += piece;
        assert.equal(text, answerFrom(weatherResult));
        assert.equal((await res.totalUsage).outputTokens, 10);
      });

      test('generateObject gets JSON that fits the schema', testTimeout, async () => {
        const { object } = await generateObject({
          model: provider()(model),
          schema: z.object({ city: z.string(), temp: z.number() }),
          prompt: 'The weather in Paris as JSON.',
          maxRetries: 0,
        });
        assert.deepEqual(object, { city: 'fake', temp: 1 });
      });

      test('embed returns the vector', testTimeout, async () => {
        const { embedding } = await embed({ model: provider().textEmbeddingModel(model), value: 'red apples', maxRetries: 0 });
        assert.equal(embedding.length, 64);
      });

      test('a model nothing offers fails once', testTimeout, async () => {
        const fetch = countingFetch();
        await assert.rejects(generateText({ model: provider(fetch)('nope:1b'), prompt: 'hi' }), (err) => {
          assert.equal(err.statusCode, 404, err.message);
          assert.equal(err.isRetryable, false);
          return true;
        });
        assert.equal(fetch.calls, 1);
      });
    });

    describe('the Responses API (openai, and the AI SDK\'s default OpenAI provider)', () => {
      const parameters = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };
      const question = (tag) => `What is the weather in Paris? (${tag})`;

      test('openai responses: a function call, then the answer from its output, streamed', testTimeout, async () => {
        const client = new OpenAI({ baseURL: stack.baseURL, apiKey: 'unused', maxRetries: 0, timeout: 10_000 });
        const tools = [{ type: 'function', name: 'get_weather', parameters, strict: false }];
        const input = [{ role: 'user', content: question('responses') }];
        const first = await client.responses.create({ model, input, tools });
        const call = first.output.find((o) => o.type === 'function_call');
        assert.ok(call, JSON.stringify(first.output));
        assert.equal(call.name, 'get_weather');
        assert.deepEqual(JSON.parse(call.arguments), { city: 'fake' });
        input.push(call, { type: 'function_call_output', call_id: call.call_id, output: weatherResult });
        const stream = client.responses.stream({ model, input, tools });
        let deltas = '';
        stream.on('response.output_text.delta', (e) => (deltas += e.delta));
        const done = await stream.finalResponse();
        assert.equal(done.output_text, answerFrom(weatherResult));
        assert.equal(deltas, answerFrom(weatherResult));
        assert.ok(done.usage.input_tokens > 0);
      });

      test('createOpenAI()(id) runs a tool loop, whole and streamed', testTimeout, async () => {
        const provider = createOpenAI({ baseURL: stack.baseURL, apiKey: 'unused' });
        const weather = tool({ description: 'The weather in a city', inputSchema: z.object({ city: z.string() }), execute: async () => weatherResult });
        const whole = await generateText({ model: provider(model), prompt: question('ai responses'), tools: { get_weather: weather }, stopWhen: stepCountIs(3), maxRetries: 0 });
        assert.equal(whole.text, answerFrom(weatherResult));
        assert.equal(whole.steps[0].toolCalls[0].toolName, 'get_weather');
        const streamed = streamText({ model: provider(model), prompt: question('ai responses, streamed'), tools: { get_weather: weather }, stopWhen: stepCountIs(3), maxRetries: 0 });
        let text = '';
        for await (const piece of streamed.textStream) text += piece;
        assert.equal(text, answerFrom(weatherResult));
      });
    });

    describe('@langchain/openai', () => {
      const chat = (options = {}) =>
        new ChatOpenAI({ model, apiKey: 'unused', maxRetries: 0, configuration: { baseURL: stack.baseURL }, ...options });
      const weather = langchainTool(async () => weatherResult, {
        name: 'get_weather',
        description: 'The weather in a city',
        schema: z.object({ city: z.string() }),
      });

      test('bindTools calls the tool and answers from its result', testTimeout, async () => {
        const llm = chat().bindTools([weather]);
        const question = new HumanMessage('What is the weather in Paris?');
        const first = await llm.invoke([question]);
        assert.equal(first.tool_calls.length, 1, stack.logs());
        assert.equal(first.tool_calls[0].name, 'get_weather');
        assert.deepEqual(first.tool_calls[0].args, { city: 'fake' });
        const result = new ToolMessage({ tool_call_id: first.tool_calls[0].id, content: weatherResult });
        const second = await llm.invoke([question, new AIMessage(first), result]);
        assert.equal(second.content, answerFrom(weatherResult));
      });

      test('bindTools works streamed, with usage', testTimeout, async () => {
        const llm = chat().bindTools([weather]);
        let whole;
        for await (const chunk of await llm.stream('What is the weather in Paris? (streamed)')) whole = whole ? whole.concat(chunk) : chunk;
        assert.equal(whole.tool_calls.length, 1);
        assert.equal(whole.tool_calls[0].name, 'get_weather');
        assert.equal(whole.usage_metadata?.input_tokens, 7);
      });

      test('withStructuredOutput gets an object that fits', testTimeout, async () => {
        const out = await chat().withStructuredOutput(z.object({ city: z.string(), temp: z.number() })).invoke('Paris weather');
        assert.deepEqual(out, { city: 'fake', temp: 1 });
      });

      test('a model nothing offers fails once', testTimeout, async () => {
        const fetch = countingFetch();
        await assert.rejects(chat({ model: 'nope:1b', maxRetries: 6, configuration: { baseURL: stack.baseURL, fetch } }).invoke('hi'), (err) => {
          assert.equal(err.status ?? err.lc_error_code, err.status ? 404 : 'MODEL_NOT_FOUND', err.message);
          return true;
        });
        assert.equal(fetch.calls, 1);
      });
    });
  });
}
