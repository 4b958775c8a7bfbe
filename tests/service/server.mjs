// Stand-in for the service backend, for tests only.
//
// One process serves the service's surfaces on loopback over HTTP and (when a certificate is given)
// HTTPS, plus a control API on its own port through which a test scripts answers and reads what the
// programs under test sent:
//
//   POST   /control/script    {method, path, responses: [Response...]}  queue answers for a route
//   GET    /control/requests  every request received so far (optionally ?path=/x)
//   DELETE /control/requests  forget them
//   GET    /control/sio/events            Socket.IO events received from clients
//   POST   /control/sio/emit  {name, payload}  emit an event to every connected client
//   POST   /control/sio/disconnect        close every Socket.IO connection
//   POST   /control/shutdown
//
// A Response is {status, headers, body, delayMs, destroy}: `body` as a string is sent as it is, any
// other value as JSON; `destroy: true` closes the connection without an answer. A route with no
// scripted answer left falls back to its default handler, else 404.
//
// Surfaces: every module in ./surfaces/ exports `install(service)` and adds default routes,
// WebSocket upgrade handlers or other servers of its own.
//
// Run as a program it prints one JSON line with its ports once it listens:
//   node server.mjs [--cert F --key F] [--ping-interval MS] [--ping-timeout MS]
//   -> {"http":P,"https":P|null,"control":P}
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Server as SocketIoServer } from 'socket.io';

const here = path.dirname(fileURLToPath(import.meta.url));

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server.address().port));
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

export async function startService(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const service = {
    requests: [],
    scripts: new Map(), // "METHOD path" -> [Response]
    defaults: new Map(), // "METHOD path" -> async (req, body, service) => Response
    upgrades: [], // [(req, socket, head, secure) => boolean handled]
    sioEvents: [],
    closers: [],
    log: options.log ?? (() => {}),
  };

  service.script = (method, route, responses) => {
    const key = `${method.toUpperCase()} ${route}`;
    const queue = service.scripts.get(key) ?? [];
    queue.push(...responses);
    service.scripts.set(key, queue);
  };
  service.route = (method, route, handler) => service.defaults.set(`${method.toUpperCase()} ${route}`, handler);
  service.onUpgrade = (handler) => service.upgrades.push(handler);
  service.controls = new Map();
  service.control = (method, route, handler) => service.controls.set(`${method.toUpperCase()} ${route}`, handler);

  async function respond(res, response) {
    if (response.delayMs) await new Promise((r) => setTimeout(r, response.delayMs));
    if (response.destroy) {
      res.socket?.destroy();
      return;
    }
    const headers = { ...(response.headers ?? {}) };
    let body = response.body ?? '';
    if (typeof body !== 'string') {
      body = JSON.stringify(body);
      if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) headers['content-type'] = 'application/json';
    }
    res.writeHead(response.status ?? 200, headers);
    res.end(body);
  }

  async function handle(req, res, secure) {
    // Socket.IO owns its own path; it answers those requests itself.
    if (req.url.startsWith('/socket.io/')) return;
    const body = await readBody(req);
    const url = new URL(req.url, 'http://service.invalid');
    const record = {
      method: req.method,
      path: url.pathname,
      query: url.search,
      secure,
      headers: req.headers,
      body: body.toString('utf8'),
    };
    service.requests.push(record);
    const key = `${req.method} ${url.pathname}`;
    const queue = service.scripts.get(key);
    if (queue && queue.length > 0) return respond(res, queue.shift());
    const handler = service.defaults.get(key);
    if (handler) return respond(res, await handler(record, service));
    return respond(res, { status: 404, body: { code: 404, message: 'not found' } });
  }

  const servers = [];
  const httpServer = http.createServer((req, res) => handle(req, res, false));
  servers.push([httpServer, false]);
  let httpsServer = null;
  if (options.cert && options.key) {
    httpsServer = https.createServer(
      { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) },
      (req, res) => handle(req, res, true),
    );
    servers.push([httpsServer, true]);
  }

  // Socket.IO signalling on every listener, WebSocket transport only.
  service.io = new SocketIoServer({
    transports: ['websocket'],
    pingInterval: options.pingInterval ?? 25000,
    pingTimeout: options.pingTimeout ?? 20000,
    serveClient: false,
  });
  for (const [server] of servers) service.io.attach(server);
  service.io.on('connection', (socket) => {
    socket.onAny((name, ...args) => service.sioEvents.push({ socket: socket.id, name, args }));
  });

  // Custom upgrade handlers run before Socket.IO's (which only claims /socket.io/).
  for (const [server, secure] of servers) {
    const original = server.listeners('upgrade');
    server.removeAllListeners('upgrade');
    server.on('upgrade', (req, socket, head) => {
      for (const handler of service.upgrades) if (handler(req, socket, head, secure)) return;
      if (req.url.startsWith('/socket.io/')) {
        for (const listener of original) listener.call(server, req, socket, head);
        return;
      }
      socket.destroy();
    });
  }

  const surfaces = path.join(here, 'surfaces');
  if (fs.existsSync(surfaces)) {
    for (const file of fs.readdirSync(surfaces).filter((f) => f.endsWith('.mjs')).sort()) {
      const mod = await import(pathToFileURL(path.join(surfaces, file)).href);
      await mod.install(service, options);
    }
  }

  service.ports = { http: await listen(httpServer, host), https: httpsServer ? await listen(httpsServer, host) : null };

  const control = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://control.invalid');
    let input = {};
    if (body.length) {
      try {
        input = JSON.parse(body.toString('utf8'));
      } catch {
        return sendJson(res, 400, { error: 'bad json' });
      }
    }
    const route = `${req.method} ${url.pathname}`;
    switch (route) {
      case 'POST /control/script':
        service.script(input.method, input.path, input.responses ?? []);
        return sendJson(res, 200, { ok: true });
      case 'GET /control/requests': {
        const only = url.searchParams.get('path');
        return sendJson(res, 200, service.requests.filter((r) => !only || r.path === only));
      }
      case 'DELETE /control/requests':
        service.requests.length = 0;
        return sendJson(res, 200, { ok: true });
      case 'GET /control/sio/events':
        return sendJson(res, 200, service.sioEvents);
      case 'POST /control/sio/emit':
        service.io.emit(input.name, input.payload);
        return sendJson(res, 200, { ok: true });
      case 'POST /control/sio/disconnect':
        service.io.disconnectSockets(true);
        return sendJson(res, 200, { ok: true });
      case 'POST /control/shutdown':
        sendJson(res, 200, { ok: true });
        setImmediate(() => service.close().then(() => process.exit(0)));
        return;
      default: {
        const handler = service.controls.get(route);
        if (handler) return sendJson(res, 200, await handler(input, url, service));
        return sendJson(res, 404, { error: `no control ${route}` });
      }
    }
  });
  service.ports.control = await listen(control, host);

  service.baseUrl = `http://${host}:${service.ports.http}`;
  service.secureBaseUrl = httpsServer ? `https://localhost:${service.ports.https}` : null;
  service.close = async () => {
    for (const closer of service.closers) await closer();
    service.io.disconnectSockets(true);
    await new Promise((r) => service.io.close(() => r()));
    for (const s of [httpServer, httpsServer, control]) {
      if (!s) continue;
      s.closeAllConnections?.();
      await new Promise((r) => s.close(() => r()));
    }
  };
  return service;
}

function argValue(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const service = await startService({
    cert: argValue(args, '--cert'),
    key: argValue(args, '--key'),
    pingInterval: argValue(args, '--ping-interval') ? Number(argValue(args, '--ping-interval')) : undefined,
    pingTimeout: argValue(args, '--ping-timeout') ? Number(argValue(args, '--ping-timeout')) : undefined,
  });
  process.stdout.write(JSON.stringify(service.ports) + '\n');
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // The test that started us owns our lifetime: end with its stdin.
  process.stdin.on('end', stop);
  process.stdin.resume();
}
