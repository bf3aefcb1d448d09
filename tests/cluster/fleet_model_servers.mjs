// The simulated fleet's model servers, on a thread of their own so that the coordinator's
// health probes are answered while the fleet's main thread paces its heartbeats. Keeps each
// probe's arrival time (milliseconds since the epoch, comparable across threads) per node
// address, and hands them over when asked for a report.
import http from 'node:http';
import { parentPort, workerData } from 'node:worker_threads';

const probes = new Map();
const server = http.createServer((req, res) => {
  const at = performance.timeOrigin + performance.now();
  const addr = req.socket.localAddress.replace(/^::ffff:/, '');
  if (req.method === 'GET' && req.url === '/api/tags') {
    if (!probes.has(addr)) probes.set(addr, []);
    probes.get(addr).push(at);
    const body = '{"models":[{"name":"fleet"}]}';
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(workerData.port, '0.0.0.0', () => parentPort.postMessage({ listening: true }));
parentPort.on('message', (message) => {
  if (message !== 'report') return;
  server.close();
  server.closeAllConnections();
  parentPort.postMessage({ probes: [...probes] });
  parentPort.close();
});
