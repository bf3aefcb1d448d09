// A small MCP server whose faults the tests choose: node scripted_server.mjs <mode>.
//   silent  reads requests and never answers
//   crash   answers the handshake and the tool list, then exits when a tool is called
//   framed  answers with Content-Length framing (as language servers do), under another
//           protocol version, and asks the client something before its first answer
//   pauses  answers a call of `pause` after `arguments.ms` milliseconds ("paused <ms>"),
//           with a log notification and a ping of its own just before
import { createInterface } from 'node:readline';

const mode = process.argv[2];
process.stderr.write('starting in ' + mode + ' mode\nsecond line\n');

function send(msg) {
  const body = JSON.stringify(msg);
  if (mode === 'framed') process.stdout.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  else process.stdout.write(body + '\n');
}

const tools = [
  { name: 'pieces', description: 'Text and an image', inputSchema: { type: 'object' } },
  { name: 'refuse', description: 'Always fails', inputSchema: { type: 'object' } },
];

createInterface({ input: process.stdin }).on('line', (line) => {
  if (mode === 'silent' || !line.trim()) return;
  const msg = JSON.parse(line);
  if (msg.result !== undefined || msg.error !== undefined) return; // answers to our own requests
  switch (msg.method) {
    case 'initialize':
      if (mode === 'framed') send({ jsonrpc: '2.0', id: 'r1', method: 'roots/list' });
      send({ jsonrpc: '2.0', id: msg.id, result: { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'scripted', version: '1' } } });
      break;
    case 'tools/list':
      send({ jsonrpc: '2.0', id: msg.id, result: { tools } });
      break;
    case 'tools/call':
      if (mode === 'crash') process.exit(3);
      if (msg.params.name === 'pause') {
        const ms = msg.params.arguments.ms;
        setTimeout(() => {
          send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'pausing' } });
          send({ jsonrpc: '2.0', id: `ping-${msg.id}`, method: 'ping' });
          send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: `paused ${ms}` }] } });
        }, ms);
        break;
      }
      if (msg.params.name === 'refuse') {
        send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: 'no: ' + msg.params.arguments.why }], isError: true } });
      } else {
        send({ jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: 'one' }, { type: 'image', data: 'AAAA', mimeType: 'image/png' }, { type: 'text', text: 'two' }] } });
      }
      break;
  }
});
