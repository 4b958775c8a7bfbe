// A raw WebSocket signalling surface on a port of its own, for byte-exact frame checks: it
// records every frame a client sends (with the time it arrived) and sends whatever frames a test
// scripts, including none at all (silence) and close frames. It speaks no protocol by itself.
//
//   GET  /control/raw                    {port}
//   POST /control/raw/script {actions}   actions run on every new connection, in order
//   POST /control/raw/send {actions}     actions run now on the newest connection
//   GET  /control/raw/connections        [{id, url, openedAt, closedAt, frames}]
//   POST /control/raw/wait {connections?, connection?, frames?, kind?, closed?, timeoutMs?}
//        waits until that many connections were opened, or until connection `connection`
//        (default: the newest) has received `frames` frames (of `kind` when given), or has
//        closed (`closed: true`); answers {ok, connections}
//   POST /control/sio/wait {count, name?, timeoutMs?}
//        waits until the Socket.IO server recorded `count` events (named `name` when given);
//        answers {ok, events}
//
// Actions: {type: "text", data}, {type: "binary", data}, {type: "ping", data},
// {type: "close", code?, reason?}, {type: "destroy"} (drop the TCP connection),
// {type: "wait", ms}. Times are milliseconds on this process's monotonic clock.
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { WebSocketServer } from 'ws';

export async function install(service) {
  const connections = [];
  const sockets = new Map();
  let onOpen = [];
  const waiters = new Set();
  const wake = () => {
    for (const w of [...waiters]) w();
  };

  const wss = new WebSocketServer({ noServer: true });
  const server = http.createServer((req, res) => {
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => accepted(ws, req));
  });

  function record(conn, kind, data) {
    conn.frames.push({ kind, data: data.toString('utf8'), t: performance.now() });
    wake();
  }

  function accepted(ws, req) {
    const conn = { id: connections.length, url: req.url, openedAt: performance.now(), closedAt: null, frames: [] };
    connections.push(conn);
    sockets.set(conn.id, ws);
    ws.on('message', (data, binary) => record(conn, binary ? 'binary' : 'text', data));
    ws.on('ping', (data) => record(conn, 'ping', data));
    ws.on('pong', (data) => record(conn, 'pong', data));
    ws.on('close', () => {
      conn.closedAt = performance.now();
      sockets.delete(conn.id);
      wake();
    });
    ws.on('error', () => {});
    wake();
    run(ws, onOpen);
  }

  async function run(ws, actions) {
    for (const a of Array.isArray(actions) ? actions : [actions]) {
      if (ws.readyState !== ws.OPEN) return;
      switch (a.type) {
        case 'text': ws.send(a.data ?? ''); break;
        case 'binary': ws.send(Buffer.from(a.data ?? ''), { binary: true }); break;
        case 'ping': ws.ping(a.data ?? ''); break;
        case 'close': a.code === undefined ? ws.close() : ws.close(a.code, a.reason ?? ''); break;
        case 'destroy': ws.terminate(); break;
        case 'wait': await new Promise((r) => setTimeout(r, a.ms ?? 0)); break;
        default: break;
      }
    }
  }

  function until(test, timeoutMs) {
    return new Promise((resolve) => {
      if (test()) return resolve(true);
      const check = () => {
        if (!test()) return;
        done(true);
      };
      const timer = setTimeout(() => done(false), timeoutMs ?? 10000);
      function done(ok) {
        clearTimeout(timer);
        waiters.delete(check);
        resolve(ok);
      }
      waiters.add(check);
    });
  }

  service.io.on('connection', (socket) => socket.onAny(() => setImmediate(wake)));

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;

  service.control('GET', '/control/raw', () => ({ port }));
  service.control('POST', '/control/raw/script', (input) => {
    onOpen = input.actions ?? [];
    return { ok: true };
  });
  service.control('POST', '/control/raw/send', (input) => {
    const ws = sockets.get(connections.length - 1);
    if (ws) run(ws, input.actions ?? []);
    return { ok: Boolean(ws) };
  });
  service.control('GET', '/control/raw/connections', () => connections);
  service.control('POST', '/control/raw/wait', async (input) => {
    let test;
    if (input.connections !== undefined) {
      test = () => connections.length >= input.connections;
    } else {
      const pick = () => connections[input.connection ?? connections.length - 1];
      if (input.closed) {
        test = () => Boolean(pick()) && pick().closedAt !== null;
      } else {
        const count = () => (pick()?.frames ?? []).filter((f) => !input.kind || f.kind === input.kind).length;
        test = () => count() >= (input.frames ?? 1);
      }
    }
    const ok = await until(test, input.timeoutMs);
    return { ok, connections };
  });
  service.control('POST', '/control/sio/wait', async (input) => {
    const matching = () => service.sioEvents.filter((e) => !input.name || e.name === input.name);
    const ok = await until(() => matching().length >= (input.count ?? 1), input.timeoutMs);
    return { ok, events: matching() };
  });

  service.closers.push(async () => {
    for (const ws of sockets.values()) ws.terminate();
    await new Promise((r) => server.close(() => r()));
  });
}
