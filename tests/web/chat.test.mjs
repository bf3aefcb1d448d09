// The chat panel's pure logic, run in Node straight from the embedded sources: reading
// server-sent events, slash commands, question difficulty, error shortening, mentions,
// the edit review, custom commands, transcripts and the completion exclusions.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createSSEParser } from '../../web/public/js/chat/sse.js';
import {
  completionAllowed,
  continuationTask,
  editorExcerpt,
  fillTemplate,
  formatElapsed,
  isHardQuestion,
  matchGlob,
  parseCustomCommands,
  parseSlash,
  shortenError,
  transcript,
} from '../../web/public/js/chat/logic.js';
import { filesInFolder, mentionAt, mentionChoices, mentionsToResolve } from '../../web/public/js/chat/mentions.js';
import { createReview } from '../../web/public/js/chat/review.js';

function parseAll(pieces) {
  const events = [];
  const p = createSSEParser((e) => events.push(e));
  for (const piece of pieces) p.push(piece);
  p.end();
  return events;
}

describe('server-sent events', () => {
  const stream = 'event: status\ndata: {"label":"Generating answer"}\n\ndata: {"a":1}\n\n: comment\ndata: line one\ndata: line two\n\ndata: [DONE]\n\n';
  const expected = [
    { event: 'status', data: '{"label":"Generating answer"}' },
    { event: 'message', data: '{"a":1}' },
    { event: 'message', data: 'line one\nline two' },
    { event: 'message', data: '[DONE]' },
  ];

  test('blocks end at a blank line however the body is split', () => {
    assert.deepEqual(parseAll([stream]), expected);
    // one character at a time: no line or block may be cut short
    assert.deepEqual(parseAll([...stream]), expected);
    // CRLF line ends, split between CR and LF
    const crlf = stream.replace(/\n/g, '\r\n');
    const cut = crlf.indexOf('\r\n') + 1;
    assert.deepEqual(parseAll([crlf.slice(0, cut), crlf.slice(cut)]), expected);
  });

  test('a last block without its blank line still counts; the event name does not leak', () => {
    assert.deepEqual(parseAll(['event: done\ndata: {"message":"m"}\n\ndata: tail']), [
      { event: 'done', data: '{"message":"m"}' },
      { event: 'message', data: 'tail' },
    ]);
  });
});

describe('slash commands and question difficulty', () => {
  test('commands are parsed with their argument; other text is not a command', () => {
    assert.deepEqual(parseSlash('/model  llama3:8b '), { name: 'model', arg: 'llama3:8b' });
    assert.deepEqual(parseSlash('  /HELP'), { name: 'help', arg: '' });
    assert.deepEqual(parseSlash('/'), { name: '', arg: '' });
    assert.equal(parseSlash('what does /usr hold?'), null);
  });

  test('hard questions', () => {
    const cases = [
      ['', false],
      ['hi there', false],
      ['x'.repeat(161), true],
      ['why? really?', true],
      ['Why does this loop never end', true],
      ['please IMPLEMENT a cache', true],
      ['what time is it?', false],
    ];
    for (const [q, hard] of cases) assert.equal(isHardQuestion(q), hard, q);
  });
});

describe('error shortening', () => {
  test('each rule, in order', () => {
    const cases = [
      [
        "This model's maximum context length is 8192 tokens. However, you requested 12000 tokens. Please reduce the length",
        "Conversation too long: sent 12,000 tokens but this model's limit is 8,192. Start a new chat (+ New Chat) or run /compress to shrink it.",
      ],
      ['too many tokens in the prompt', 'Conversation too long for this model — start a new chat (+ New Chat) or run /compress.'],
      ['upstream said {"error":{"message":"rate limited \\"soon\\""}}', 'rate limited "soon"'],
      ['ollama: dial tcp 127.0.0.1:11434: connect: connection refused', "Can't reach 127.0.0.1:11434: connection refused"],
      ['first line\nsecond line', 'first line'],
      ['something odd null', 'something odd'],
    ];
    for (const [raw, short] of cases) assert.equal(shortenError(raw), short, raw);
    assert.match(shortenError('model "qwen:7b" not found'), /qwen:7b.*Settings → Inference Source/);
  });

  test('a long message is cut to 180 characters', () => {
    const out = shortenError('e'.repeat(500));
    assert.equal(out.length, 180);
    assert.ok(out.endsWith('...'));
  });
});

describe('mentions', () => {
  const files = ['src/app.js', 'src/lib/helper.js', 'README.md', 'codegen/gen.go'];

  test('the mention at the caret starts at the text start or after white space', () => {
    assert.deepEqual(mentionAt('@co', 3), { start: 0, query: 'co' });
    assert.deepEqual(mentionAt('look at\n@src/a', 14), { start: 8, query: 'src/a' });
    assert.equal(mentionAt('mail me@home', 12), null);
    assert.equal(mentionAt('@done now', 9), null);
  });

  test('@co offers codebase first; @folder:src lists src and its subfolders; @symbol: offers nothing', () => {
    assert.deepEqual(mentionChoices(files, 'co').map((c) => c.insert), ['@codebase', '@codegen/gen.go']);
    assert.deepEqual(mentionChoices(files, 'folder:src').map((c) => c.label), ['folder:src', 'folder:src/lib']);
    assert.deepEqual(mentionChoices(files, 'symbol:Foo'), []);
    assert.equal(mentionChoices(Array.from({ length: 40 }, (_, i) => `f${i}.go`), '').length, 12);
  });

  test('mentions to resolve and the query left without them', () => {
    const m = mentionsToResolve('@codebase where is @folder:src/ used with @symbol:Greet');
    assert.deepEqual(m, { codebase: true, folders: ['src'], symbols: ['Greet'], query: 'where is used with' });
    assert.equal(mentionsToResolve('@codebase').query, '@codebase');
    assert.deepEqual(filesInFolder(files, 'src'), ['src/app.js', 'src/lib/helper.js']);
  });
});

describe('edit review', () => {
  test('decided edits are emptied in place so card numbers stay valid', () => {
    const r = createReview();
    const a = r.add({ path: 'a' });
    const b = r.add({ path: 'b' });
    const c = r.add({ path: 'c' });
    assert.deepEqual(r.take(b), { path: 'b' });
    assert.equal(r.take(b), null, 'a decided edit cannot be accepted twice');
    assert.deepEqual(r.pending(), [a, c]);
    assert.equal(r.get(c).path, 'c');
    assert.equal(r.pendingCount, 2);
    r.clear();
    assert.equal(r.take(a), null);
    assert.equal(r.add({ path: 'd' }), 3, 'numbers are not reused after a clear');
  });
});

describe('custom commands, transcripts and context', () => {
  test('commands.json: only an array of complete entries counts', () => {
    const good = { id: 'r', label: 'Review', template: 'Review {{file}}: {{selection}} {{other}}' };
    assert.deepEqual(parseCustomCommands(JSON.stringify([good, { id: 'x', label: 'no template' }, null])), [good]);
    assert.deepEqual(parseCustomCommands(JSON.stringify({ commands: [good] })), []);
    assert.deepEqual(parseCustomCommands('not json'), []);
    assert.deepEqual(parseCustomCommands(undefined), []);
    assert.equal(fillTemplate(good.template, { file: 'a.go', selection: '' }), 'Review a.go:  {{other}}');
  });

  test('the transcript has a dated heading and one section per message', () => {
    const md = transcript([{ role: 'user', text: 'hi' }, { role: 'bot', text: 'hello\n' }], new Date('2026-03-04T10:00:00Z'));
    assert.equal(md, '# Chat transcript — 2026-03-04\n\n## You\n\nhi\n\n---\n\n## Assistant\n\nhello\n');
  });

  test('the excerpt holds 40 lines either side of the cursor', () => {
    const lines = Array.from({ length: 200 }, (_, i) => `l${i + 1}`);
    const ex = editorExcerpt('a.go', lines, 100).split('\n');
    assert.equal(ex[0], 'File: a.go');
    assert.equal(ex[2], 'l60');
    assert.equal(ex.at(-2), 'l140');
    assert.equal(editorExcerpt('', lines, 1), '');
    assert.match(continuationTask('fix it', 'did half'), /^fix it\n\n\[Continuing .*\]\ndid half$/s);
    assert.deepEqual([formatElapsed(250), formatElapsed(1530)], ['250ms', '1.5s']);
  });
});

describe('completion exclusions', () => {
  test('globs follow the workspace search rules', () => {
    const cases = [
      ['*.env', 'config/prod.ENV', true],
      ['src/*', 'src/a.js', true],
      ['src/*', 'src/lib/a.js', false],
      ['*', 'a.js', true],
      ['*', 'src/a.js', false],
      ['secret?.txt', 'secret1.txt', true],
      ['[ab].go', 'b.go', true],
      ['[^ab].go', 'b.go', false],
      ['[oops', 'x', false],
    ];
    for (const [glob, path, hit] of cases) assert.equal(matchGlob(glob, path), hit, `${glob} vs ${path}`);
  });

  test('no request without a file, for a disabled language or an excluded path', () => {
    const base = { path: 'a/b.go', language: 'go', disabledLangs: [], excludedPaths: [] };
    assert.equal(completionAllowed(base), true);
    assert.equal(completionAllowed({ ...base, path: '' }), false);
    assert.equal(completionAllowed({ ...base, disabledLangs: ['Go'] }), false);
    assert.equal(completionAllowed({ ...base, path: '.env', excludedPaths: ['*.env'] }), false);
  });
});
