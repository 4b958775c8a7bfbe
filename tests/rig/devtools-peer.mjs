// A scripted DevTools endpoint on 127.0.0.1: the /json/* documents and the
// page, browser and inspector WebSockets that a browser serves, answering
// from a script so that tests can send what real browsers never do.
//
//   node devtools-peer.mjs SCRIPT.json [--port N]
//
// stdout carries one JSON object per line: first {"ready":PORT} once the port
// is known, then the log: {"log":"open","path"}, {"log":"closed","path"},
// {"log":"command","path","id","method","params"}, {"log":"pong","data"},
// {"log":"http","path"}, {"log":"held","path","id","method"}, {"log":"released"}. stdin
// takes lines: "listen" (start listening when the script said "listen": false), "script PATH"
// (read another script; kept connections go on with it), "close" (close every WebSocket with a
// close frame), "release" (send the answers held so far, in the order they came).
//
// The script:
//   { "listen": true,
//     "http": { "/json/list": { "status": 200, "headers": {...}, "body": "TEXT", "hold": false } },
//     (or "bodies": [TEXT...]: one per request, the last one repeated; counted
//     afresh for each script)
//     "ws": { "/devtools/page/A": { "open": [ACTION...], "commands": { "METHOD": [ACTION...], "*": [...] } } } }
// A ws rule { "relay": "ws://127.0.0.1:PORT" } passes the connection through to the same path
// there (a real browser), both ways and unchanged; its commands are logged without their params
// (a page's scripts can be megabytes). With "hold": [METHOD...] beside "relay", the far end's
// answers to commands of those methods (sent while the current script holds them) are kept
// back, each logged as "held", until "release". A ws key ending in "*" matches every path with that prefix. Bodies and
// "raw" texts have "$PORT" replaced by the port. A path the script does not
// name gets 404 (HTTP) or a refused upgrade.
// Actions, run in order for a command (id = the command's id):
//   {"reply": RESULT}            {"id","result"}
//   {"error": {code, message}}   {"id","error"}
//   {"answer": METHOD, "reply"|"error": ...}  the same to the last command of METHOD
//   {"raw": "TEXT"}              a text frame; "$ID" is replaced by the id
//   {"event": {method, params}, "count": N, "size": BYTES}
//                                N copies (1); with size, params.pad fills the
//                                message to exactly BYTES of compact JSON
//   {"ping": "DATA"} {"binary": "DATA"} {"close": true} {"end": true}
//   {"pause": true}              stop reading the connection
// A command without actions is never answered.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { WebSocket, WebSocketServer } from 'ws';

const args = process.argv.slice(2);
let script = JSON.parse(readFileSync(args[0], 'utf8'));
const portIndex = args.indexOf('--port');
const wantedPort = portIndex >= 0 ? Number(args[portIndex + 1]) : 0;
let port = wantedPort;

const log = (entry) => process.stdout.write(`${JSON.stringify(entry)}\n`);
const withPort = (text) => String(text).replaceAll('$PORT', String(port));

function wsRule(path) {
  const rules = script.ws ?? {};
  if (rules[path]) return rules[path];
  const key = Object.keys(rules).find((k) => k.endsWith('*') && path.startsWith(k.slice(0, -1)));
  return key ? rules[key] : undefined;
}

function padded(event, size) {
  const message = { method: event.method, params: { ...(event.params ?? {}), pad: '' } };
  const missing = size - JSON.stringify(message).length;
  if (missing < 0) throw new Error(`event cannot be ${size} bytes`);
  message.params.pad = 'x'.repeat(missing);
  return JSON.stringify(message);
}

const sockets = new Set();
// Answers a relay holds back: {ws, data, binary}, in arrival order.
const held = [];

function perform(ws, actions, id, lastIds) {
  for (const a of actions) {
    if ('answer' in a) {
      const target = lastIds.get(a.answer);
      if ('error' in a) ws.send(JSON.stringify({ id: target, error: a.error }));
      else ws.send(JSON.stringify({ id: target, result: a.reply }));
    } else if ('reply' in a) ws.send(JSON.stringify({ id, result: a.reply }));
    else if ('error' in a) ws.send(JSON.stringify({ id, error: a.error }));
    else if ('raw' in a) ws.send(withPort(a.raw).replaceAll('$ID', String(id)));
    else if ('event' in a) {
      const text = a.size ? padded(a.event, a.size) : JSON.stringify(a.event);
      for (let i = 0; i < (a.count ?? 1); i++) ws.send(text);
    } else if ('ping' in a) ws.ping(a.ping);
    else if ('binary' in a) ws.send(Buffer.from(a.binary), { binary: true });
    else if ('close' in a) ws.close();
    else if ('end' in a) ws.terminate();
    else if ('pause' in a) ws._socket.pause();
  }
}

const bodiesServed = new Map();
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

const server = createServer((req, res) => {
  const path = req.url;
  log({ log: 'http', path });
  const rule = (script.http ?? {})[path];
  if (!rule) {
    res.writeHead(404).end();
    return;
  }
  if (rule.hold) return;  // never answered
  let body = rule.body ?? '';
  if (rule.bodies) {
    const served = (bodiesServed.get(path) ?? 0) + 1;
    bodiesServed.set(path, served);
    body = rule.bodies[Math.min(served, rule.bodies.length) - 1];
  }
  res.writeHead(rule.status ?? 200, rule.headers ?? { 'content-type': 'application/json' });
  res.end(withPort(body));
});

server.on('upgrade', (req, socket, head) => {
  const path = req.url;
  const rule = wsRule(path);
  if (!rule) {
    socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n');
    return;
  }
  if (rule.relay) {
    wss.handleUpgrade(req, socket, head, (ws) => relay(ws, path, withPort(rule.relay) + path, req.headers.origin));
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.add(ws);
    const lastIds = new Map();
    log({ log: 'open', path, origin: req.headers.origin ?? null });
    ws.on('close', () => {
      sockets.delete(ws);
      log({ log: 'closed', path });
    });
    ws.on('pong', (data) => log({ log: 'pong', data: data.toString() }));
    ws.on('message', (data, binary) => {
      if (binary) return;
      const message = JSON.parse(data.toString());
      log({ log: 'command', path, id: message.id, method: message.method, params: message.params });
      lastIds.set(message.method, message.id);
      const now = wsRule(path) ?? rule;
      const actions = (now.commands ?? {})[message.method] ?? (now.commands ?? {})['*'] ?? [];
      perform(ws, actions, message.id, lastIds);
    });
    perform(ws, rule.open ?? [], 0, lastIds);
  });
});

// One connection passed through to `target`: what the client sends before the far end is open
// waits, in order; either side closing closes the other.
function relay(ws, path, target, origin) {
  sockets.add(ws);
  log({ log: 'open', path, origin: origin ?? null });
  const far = new WebSocket(target, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  const early = [];
  const holding = new Map();  // id -> method of a command whose answer is held
  far.on('open', () => {
    for (const data of early) far.send(data);
    early.length = 0;
  });
  far.on('message', (data, binary) => {
    if (!binary && holding.size > 0) {
      let id;
      try {
        id = JSON.parse(data.toString()).id;
      } catch {
        id = undefined;
      }
      if (holding.has(id)) {
        log({ log: 'held', path, id, method: holding.get(id) });
        holding.delete(id);
        held.push({ ws, data, binary });
        return;
      }
    }
    ws.send(data, { binary });
  });
  far.on('close', () => ws.close());
  far.on('error', () => ws.terminate());
  ws.on('message', (data, binary) => {
    if (!binary) {
      try {
        const message = JSON.parse(data.toString());
        log({ log: 'command', path, id: message.id, method: message.method });
        const hold = (wsRule(path) ?? {}).hold ?? [];
        if (hold.includes(message.method)) holding.set(message.id, message.method);
      } catch {
        // not a command: passed on as it is
      }
    }
    const text = binary ? data : data.toString();
    if (far.readyState === WebSocket.OPEN) far.send(text);
    else early.push(text);
  });
  ws.on('close', () => {
    sockets.delete(ws);
    log({ log: 'closed', path });
    far.close();
  });
}

function listen() {
  server.listen({ host: '127.0.0.1', port: wantedPort }, () => {
    port = server.address().port;
    if (!wantedPort) log({ ready: port });
    else log({ log: 'listening' });
  });
}

if (wantedPort) log({ ready: wantedPort });
if (script.listen !== false) listen();

createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'listen') listen();
  else if (line.startsWith('script ')) {
    script = JSON.parse(readFileSync(line.slice(7), 'utf8'));
    bodiesServed.clear();
    log({ log: 'script' });
  }
  else if (line === 'close') for (const ws of sockets) ws.close();
  else if (line === 'release') {
    for (const { ws, data, binary } of held.splice(0)) ws.send(data, { binary });
    log({ log: 'released' });
  }
});
process.stdin.on('end', () => process.exit(0));
