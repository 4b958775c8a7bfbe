// The desktop's service API: device registration and unpairing, gateway
// credentials, and the device-command WebSocket on the HTTPS listener.
//
// Control routes (POST with a JSON body unless noted):
//   /control/desktop/pair        {id?}          mark one device (or every device) paired
//   /control/desktop/pair-on-register {paired}  answer later registrations with this flag
//   /control/desktop/fail-devices {count, status}  fail the next device calls with this status
//   /control/desktop/refuse-upgrade {status, headers}  answer the next upgrade with this status
//   /control/desktop/send        {text | json, binary?}  one frame to the newest connection
//   /control/desktop/ping        {payload}      a Ping to the newest connection
//   /control/desktop/silence     {on}           stop (or resume) answering Pings with Pongs
//   /control/desktop/drop        {mode}         "close" (Close frame) or "terminate" (TCP reset)
//   /control/desktop/wait        {connections?, upgrades?, deviceCalls?, registrations?, replies?,
//                                 requestId?, closed?, pings?, timeoutMs}
//                                waits until the newest connection (or the count of connections)
//                                gets there; answers the state with `timedOut` set when it did not
//   GET /control/desktop/state   devices, upgrades and connections with their replies and pings
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

export function install(service) {
  const state = {
    devices: new Map(),
    tickets: new Map(),
    pairOnRegister: false,
    upgrades: [],
    refusals: [],
    connections: [],
    deviceCalls: [],
    failDevices: [],
  };
  const waiters = new Set();
  const notify = () => {
    for (const w of [...waiters]) if (w.check()) w.done(false);
  };
  const wss = new WebSocketServer({ noServer: true, autoPong: false });

  const bearer = (req) => {
    const h = req.headers.authorization ?? '';
    return h.startsWith('Bearer ') ? h.slice(7) : null;
  };
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };

  service.route('POST', '/api/cli/v1/devices', (req, _service) => {
    state.deviceCalls.push({ at: Date.now() });
    notify();
    if (state.failDevices.length) {
      const f = state.failDevices.shift();
      return { status: f.status ?? 503, body: { error: 'scripted failure' } };
    }
    const body = parse(req.body);
    const secret = bearer(req);
    if (!body || typeof body.id !== 'string' || !secret) return { status: 400, body: { error: 'bad request' } };
    const known = state.devices.get(body.id);
    if (known && known.secret !== secret) return { status: 401, body: { error: 'unknown device' } };
    if (body.type === 'register') {
      const device = known ?? { secret, paired: state.pairOnRegister, registrations: [] };
      device.name = body.name;
      device.code = body.code;
      device.registrations.push({ at: Date.now(), code: body.code });
      state.devices.set(body.id, device);
      notify();
      return { status: 200, body: { paired: device.paired } };
    }
    if (body.type === 'unpair') {
      if (!known) return { status: 404, body: { error: 'unknown device' } };
      known.paired = false;
      return { status: 200, body: { paired: false } };
    }
    return { status: 400, body: { error: 'unknown type' } };
  });

  service.route('POST', '/api/bridge/v1/gateway', (req) => {
    const body = parse(req.body);
    const device = body && state.devices.get(body.id);
    if (!device || device.secret !== bearer(req)) return { status: 401, body: { error: 'unknown device' } };
    const ticket = crypto.randomBytes(24).toString('hex');
    state.tickets.set(ticket, body.id);
    return {
      status: 200,
      body: { url: `wss://localhost:${service.ports.https}/api/bridge/v1/commands`, ticket, paired: device.paired },
    };
  });

  service.onUpgrade((req, socket, head, secure) => {
    if (!req.url.startsWith('/api/bridge/v1/commands')) return false;
    const authorization = req.headers.authorization ?? null;
    const record = { at: Date.now(), secure, url: req.url, authorization, accepted: false };
    state.upgrades.push(record);
    const refuse = (status, headers = {}) => {
      const lines = [`HTTP/1.1 ${status} Refused`, 'connection: close', 'content-length: 0'];
      for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
      socket.end(lines.join('\r\n') + '\r\n\r\n');
      notify();
    };
    if (state.refusals.length) {
      const r = state.refusals.shift();
      refuse(r.status, r.headers);
      return true;
    }
    const ticket = authorization?.startsWith('Bearer ') ? authorization.slice(7) : null;
    if (!secure || !ticket || !state.tickets.has(ticket)) {
      refuse(401);
      return true;
    }
    record.accepted = true;
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = { ws, openedAt: Date.now(), replies: [], pings: [], pongs: [], closed: null, silent: false };
      state.connections.push(conn);
      ws.on('message', (data, isBinary) => {
        conn.replies.push({ at: Date.now(), binary: isBinary, text: data.toString('utf8') });
        notify();
      });
      ws.on('ping', (payload) => {
        conn.pings.push({ at: Date.now(), payload: payload.toString('utf8') });
        if (!conn.silent) ws.pong(payload);
        notify();
      });
      ws.on('pong', (payload) => {
        conn.pongs.push(payload.toString('utf8'));
        notify();
      });
      ws.on('close', (code) => {
        conn.closed = { at: Date.now(), code };
        notify();
      });
      ws.on('error', () => {});
      notify();
    });
    return true;
  });

  const newest = () => state.connections[state.connections.length - 1];
  const view = () => ({
    devices: Object.fromEntries(
      [...state.devices].map(([id, d]) => [id, { name: d.name, code: d.code, paired: d.paired, registrations: d.registrations }]),
    ),
    upgrades: state.upgrades,
    deviceCalls: state.deviceCalls,
    connections: state.connections.map((c) => ({
      openedAt: c.openedAt,
      replies: c.replies,
      pings: c.pings,
      pongs: c.pongs,
      closed: c.closed,
    })),
  });

  service.control('POST', '/control/desktop/pair', (input) => {
    for (const [id, d] of state.devices) if (!input.id || input.id === id) d.paired = true;
    return { ok: true };
  });
  service.control('POST', '/control/desktop/pair-on-register', (input) => {
    state.pairOnRegister = Boolean(input.paired);
    return { ok: true };
  });
  // {count, status}: the next `count` device calls are answered with `status`.
  service.control('POST', '/control/desktop/fail-devices', (input) => {
    for (let i = 0; i < (input.count ?? 1); i++) state.failDevices.push({ status: input.status });
    return { ok: true };
  });
  service.control('POST', '/control/desktop/refuse-upgrade', (input) => {
    state.refusals.push({ status: input.status ?? 403, headers: input.headers ?? {} });
    return { ok: true };
  });
  service.control('POST', '/control/desktop/send', (input) => {
    const conn = newest();
    if (!conn || conn.closed) return { ok: false };
    const text = input.text ?? JSON.stringify(input.json);
    conn.ws.send(input.binary ? Buffer.from(text, 'utf8') : text, { binary: Boolean(input.binary) });
    return { ok: true };
  });
  service.control('POST', '/control/desktop/ping', (input) => {
    const conn = newest();
    if (!conn || conn.closed) return { ok: false };
    conn.ws.ping(Buffer.from(input.payload ?? '', 'utf8'));
    return { ok: true };
  });
  service.control('POST', '/control/desktop/silence', (input) => {
    const conn = newest();
    if (conn) conn.silent = input.on !== false;
    return { ok: Boolean(conn) };
  });
  service.control('POST', '/control/desktop/drop', (input) => {
    const conn = newest();
    if (!conn) return { ok: false };
    if (input.mode === 'terminate') conn.ws.terminate();
    else conn.ws.close(1000, 'bye');
    return { ok: true };
  });
  service.control('POST', '/control/desktop/wait', (input) => {
    const check = () => {
      if (input.connections !== undefined && state.connections.length < input.connections) return false;
      if (input.deviceCalls !== undefined && state.deviceCalls.length < input.deviceCalls) return false;
      if (input.upgrades !== undefined && state.upgrades.length < input.upgrades) return false;
      if (input.registrations !== undefined) {
        let n = 0;
        for (const d of state.devices.values()) n += d.registrations.length;
        if (n < input.registrations) return false;
      }
      const conn = newest();
      if (input.replies !== undefined && (!conn || conn.replies.length < input.replies)) return false;
      if (input.pings !== undefined && (!conn || conn.pings.length < input.pings)) return false;
      if (input.closed && (!conn || !conn.closed)) return false;
      if (input.requestId !== undefined) {
        if (!conn || !conn.replies.some((r) => parse(r.text)?.requestId === input.requestId)) return false;
      }
      return true;
    };
    return new Promise((resolve) => {
      const w = {
        check,
        done: (timedOut) => {
          clearTimeout(w.timer);
          waiters.delete(w);
          resolve({ timedOut, ...view() });
        },
      };
      if (check()) return resolve({ timedOut: false, ...view() });
      w.timer = setTimeout(() => w.done(true), input.timeoutMs ?? 10000);
      waiters.add(w);
    });
  });
  service.control('GET', '/control/desktop/state', () => view());

  service.closers.push(async () => {
    for (const w of [...waiters]) w.done(true);
    for (const c of state.connections) c.ws.terminate();
    wss.close();
  });
}
