// The real orvella-bridge-desktop on an X server of the test's own that is killed under
// it, with a bridge online at the service stand-in: the program ends the way a quit ends
// it (the bridge stopped first, its last status line written), says so in one line and
// fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startService } from '../../tests/service/server.mjs';
import { makeTestCa } from '../../tests/rig/tls.mjs';
import { startXvfb } from '../../tests/rig/xvfb.mjs';
import { finished, launch, noDisplay, scaled, startBus, until } from './harness.mjs';

test('a lost X server stops the bridge as a quit does, in one line, with status 1', { skip: noDisplay }, async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-display-loss-'));
  const data = path.join(home, 'data');
  const ca = await makeTestCa(path.join(home, 'ca'));
  const service = await startService({ cert: ca.serverCert, key: ca.serverKey });
  const x = await startXvfb();
  t.after(async () => {
    await x.kill();
    await service.close();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const control = (route, body = {}) => service.controls.get(`POST /control/desktop/${route}`)(body);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'share'),
    DBUS_SESSION_BUS_ADDRESS: await startBus(t),
    DISPLAY: x.display,
    NO_AT_BRIDGE: '1',
    SSL_CERT_FILE: ca.caCert,
  };
  const log = () => fs.readFileSync(path.join(data, 'bridge.log'), 'utf8');
  const settings = path.join(data, 'desktop-preferences-production.json');

  // Online and paired, with the panel shown (its web view draws on the server too).
  const p = launch(['--data-dir', data, '--server', `${service.baseUrl}/`], env);
  t.after(() => p.child.kill('SIGKILL'));
  assert.equal((await control('wait', { connections: 1, timeoutMs: scaled(30000) })).timedOut, false, p.stderr);
  const requestId = '00000000-0000-4000-8000-000000000002';
  await control('send', { json: { requestId, command: { type: 'paired' } } });
  assert.equal((await control('wait', { requestId, timeoutMs: scaled(15000) })).timedOut, false);
  await until('online and paired', () => log().includes('"paired":true,"server":"' + service.baseUrl + '","service":"online"'));
  const savedSettings = fs.readFileSync(settings, 'utf8');

  await x.kill();
  const r = await finished(p, 45000);
  assert.equal(r.status, 1, r.stderr);
  assert.deepEqual(
    r.stderr.split('\n').filter((l) => l.includes('X display lost')),
    [`X display lost: the connection to display ${x.display} was closed`],
  );

  // The service was told as on a quit: the device-command connection is closed.
  assert.equal((await control('wait', { closed: true, timeoutMs: scaled(5000) })).timedOut, false);

  // The state files are whole: the settings as they were, every log line a record, the last
  // one the stopped bridge.
  assert.equal(fs.readFileSync(settings, 'utf8'), savedSettings);
  const lines = log().split('\n');
  assert.equal(lines.at(-1), '');
  const records = lines.slice(0, -1).map((l) => JSON.parse(l));
  assert.equal(records.at(-1).event, 'bridge-status');
  assert.equal(records.at(-1).service, 'stopped');
});
