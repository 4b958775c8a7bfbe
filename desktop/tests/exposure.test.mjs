// What the real orvella-bridge-desktop shows of itself on the network while it carries a DOM
// connection for a viewer in headless Chromium, inside the test network namespace: no SSDP search
// for a router's port-mapping service (UPnP) and no socket on the SSDP port, no TCP listener
// beyond loopback, and only IPv4 UDP host candidates in its answer. The viewer's offer reaches
// the program as a dom-offer request of the stand-in's device-command connection.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startService } from '../../tests/service/server.mjs';
import { checkSockets, listenSsdp } from '../../tests/rig/exposure.mjs';
import { makeTestCa } from '../../tests/rig/tls.mjs';
import { launch, noDisplay, scaled, startBus, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const missing = noDisplay || (process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)');
if (missing && required) throw new Error(`required but missing: ${missing}`);

// The DOM viewer of the bridge's tests (bridge/link/tests/viewer), one JSON object per line.
function startViewer(t) {
  const child = spawn('node', [path.resolve(here, '../../bridge/link/tests/viewer/viewer.mjs')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  createInterface({ input: child.stdout }).on('line', (l) => {
    try {
      lines.push(JSON.parse(l));
    } catch {}
  });
  t.after(() => {
    child.stdin.end(`${JSON.stringify({ type: 'quit' })}\n`);
    setTimeout(() => child.kill('SIGKILL'), scaled(5000)).unref();
  });
  return {
    send: (m) => child.stdin.write(`${JSON.stringify(m)}\n`),
    next: (type, ms = 30000) => until(`the viewer's "${type}"`, () => {
      const i = lines.findIndex((m) => m.type === type || m.type === 'error');
      if (i < 0) return null;
      const [m] = lines.splice(i, 1);
      if (m.type === 'error') throw new Error(`viewer: ${m.message}`);
      return m;
    }, ms),
  };
}

test('a DOM connection makes no UPnP search, holds no SSDP socket and no TCP listener beyond loopback', { skip: missing }, async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-exposure-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const ssdp = await listenSsdp();
  t.after(() => ssdp.close());
  const bus = await startBus(t);
  const ca = await makeTestCa(path.join(home, 'ca'));
  const service = await startService({ cert: ca.serverCert, key: ca.serverKey });
  t.after(() => service.close());
  const control = (route, body = {}) => service.controls.get(`POST /control/desktop/${route}`)(body);
  const viewer = startViewer(t);

  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'share'),
    DBUS_SESSION_BUS_ADDRESS: bus,
    DISPLAY: process.env.DISPLAY,
    NO_AT_BRIDGE: '1',
    SSL_CERT_FILE: ca.caCert,
  };
  const p = launch(['--data-dir', path.join(home, 'data'), '--server', `${service.baseUrl}/`], env);
  t.after(() => p.child.kill('SIGKILL'));
  const connected = await control('wait', { connections: 1, timeoutMs: scaled(30000) });
  assert.equal(connected.timedOut, false, `no device-command connection\nstdout: ${p.stdout}\nstderr: ${p.stderr}`);

  await viewer.next('ready', 60000);
  viewer.send({ type: 'start' });
  const offer = await viewer.next('offer');
  const requestId = '00000000-0000-4000-8000-000000000050';
  await control('send', {
    json: {
      requestId,
      command: { type: 'dom-offer', id: '0f8fad5b-d9cb-469f-a165-70867728950e', applicationId: 'app-1', offer: offer.sdp,
        key: 'a'.repeat(64), iceServers: [] },
    },
  });
  const answered = await control('wait', { requestId, timeoutMs: scaled(30000) });
  assert.equal(answered.timedOut, false, `the dom-offer was not answered\nstderr: ${p.stderr}`);
  const reply = answered.connections.at(-1).replies.map((r) => JSON.parse(r.text)).find((r) => r.requestId === requestId);
  assert.ok(reply.result?.answer, JSON.stringify(reply));
  viewer.send({ type: 'answer', sdp: reply.result.answer, candidates: reply.result.candidates });
  await viewer.next('open');

  // Every candidate of the answer is an IPv4 UDP host candidate.
  const candidates = [
    ...reply.result.answer.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:')).map((l) => l.slice(2)),
    ...reply.result.candidates.map((c) => c.candidate),
  ];
  assert.ok(candidates.length > 0);
  for (const c of candidates) assert.match(c, /^candidate:\S+ 1 udp \d+ \d+\.\d+\.\d+\.\d+ \d+ typ host( |$)/i, c);

  const pid = p.child.pid;
  checkSockets(pid, candidates, 'desktop program');

  // The listener hears the group (a datagram of the test's own gets in), and nothing else came.
  const own = await ssdp.probe(process.env.ORVELLA_NETNS_ADDR);
  assert.deepEqual(ssdp.seen.filter((d) => d.text !== own), [], `listening on ${ssdp.joined.join(', ')}`);
});
