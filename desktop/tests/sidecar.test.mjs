// The real orvella-bridge-desktop quits while the host it started as its sidecar streams the
// desktop to a controller that holds Shift: the desktop's stop of the sidecar is the host's own
// (its standard input ends), so the key is up again in the X server, the controller sees its
// channels and transports close at once, and the host exits with status 0. The controller is
// headless Chromium through the service stand-in, inside the test network namespace, on an X
// server of the test's own.
//
// The desktop runs as another user (nobody), so that hosts which other tests run at the same time
// are not taken for one started by hand; it is a copy beside a host that is a small script
// writing down how the real host (beside it too) ended.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startService } from '../../tests/service/server.mjs';
import { startController } from '../../tests/rig/controller.mjs';
import { makeTestCa } from '../../tests/rig/tls.mjs';
import { startXvfb } from '../../tests/rig/xvfb.mjs';
import { buildDir, finished, launch, reachableCopy, scaled, startBus, until } from './harness.mjs';

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const missing = (process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)') ||
  (process.getuid() === 0 ? false : 'needs root to run the desktop as another user');
if (missing && required) throw new Error(`required but missing: ${missing}`);

const user = { uid: 65534, gid: 65534 };

// The program and its query helper in a folder the user can reach (reachableCopy), beside a host
// that is a script running the real one (a copy there too) and adding "<first argument> <status>"
// to `ends` (and the sidecar's output to `ends`.log). Gives { program, env } as reachableCopy does.
function programFolder(root, ends) {
  const bin = path.join(root, 'bin');
  const copy = reachableCopy(bin);
  fs.copyFileSync(path.join(buildDir, 'bin', 'OrvellaHost'), path.join(bin, 'orvella-host-itself'));
  fs.chmodSync(path.join(bin, 'orvella-host-itself'), 0o755);
  fs.writeFileSync(path.join(bin, 'OrvellaHost'),
    `#!/bin/sh\n[ "$1" = --exit-on-stdin-close ] && exec >> "${ends}.log" 2>&1\n"${bin}/orvella-host-itself" "$@"\n` +
      `status=$?\necho "$1 $status" >> "${ends}"\nexit $status\n`, { mode: 0o755 });
  return copy;
}

test('quitting the desktop stops its sidecar as the host stops itself: key up, channels closed at once, status 0', { skip: missing, timeout: scaled(180000) }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-sidecar-'));
  fs.chmodSync(root, 0o755);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const home = path.join(root, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.chownSync(home, user.uid, user.gid);
  const ends = path.join(home, 'host-ends');
  const { program, env: copied } = programFolder(root, ends);
  const hostOutput = () => (fs.existsSync(`${ends}.log`) ? fs.readFileSync(`${ends}.log`, 'utf8') : '');

  const ca = await makeTestCa(path.join(root, 'ca'));
  fs.chmodSync(path.join(root, 'ca'), 0o755);
  fs.chmodSync(ca.caCert, 0o644);
  const service = await startService({ cert: ca.serverCert, key: ca.serverKey });
  t.after(() => service.close());
  const control = (route, body = {}) => service.controls.get(`POST /control/desktop/${route}`)(body);
  const x = await startXvfb();
  t.after(() => x.kill());
  const controller = await startController(service);
  t.after(() => controller.close());

  const local = ['127.0.0.1', process.env.ORVELLA_NETNS_ADDR].join(',');
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    USER: 'nobody',
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'share'),
    DISPLAY: x.display,
    NO_AT_BRIDGE: '1',
    SSL_CERT_FILE: ca.caCert,
    // For the host: the stand-in as its service, and the namespace's address for its candidates.
    ORVELLA_TANDRY_URL: `https://127.0.0.1:${service.ports.https}`,
    QV_TANDRY_DEFAULT_STUN_URL: 'stun:127.0.0.1:3478',
    QV_TANDRY_ICE_LOCAL_ADDRESSES: local,
    ...copied,
  };
  env.DBUS_SESSION_BUS_ADDRESS = await startBus(t, { ...user, env: { PATH: process.env.PATH, HOME: home } });
  const p = launch(['--data-dir', path.join(home, 'data'), '--server', `${service.baseUrl}/`], env, program, user);
  t.after(() => p.child.kill('SIGKILL'));
  const connected = await control('wait', { connections: 1, timeoutMs: scaled(30000) });
  assert.equal(connected.timedOut, false, `no device-command connection\nstderr: ${p.stderr}`);

  // The whole desktop as video: the sidecar starts, and its link goes to the viewer.
  const requestId = '00000000-0000-4000-8000-000000000060';
  await control('send', {
    json: { requestId, command: { type: 'open', id: 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa', applicationId: 'stream:desktop' } },
  });
  const replied = await until('the reply to the opening', async () => {
    const state = await control('wait', { requestId, timeoutMs: scaled(10000) });
    return state.timedOut ? null : state;
  }, 90000).catch((e) => {
    throw new Error(`${e.message}\nstderr: ${p.stderr}`);
  });
  const reply = replied.connections.at(-1).replies.map((r) => JSON.parse(r.text)).find((r) => r.requestId === requestId);
  const types = (reply.result?.messages ?? []).map((m) => m.message?.type);
  assert.ok(types.includes('window-stream'), JSON.stringify(reply));

  // The controller takes the host's session and holds Shift down.
  await controller.waitForHost(30000);
  controller.grant({});
  await controller.waitConnected(30000);
  await controller.waitChannelsOpen();
  const keysDown = () => {
    const r = spawnSync('xinput', ['query-state', 'Virtual core XTEST keyboard'], {
      env: { ...process.env, DISPLAY: x.display },
      encoding: 'utf8',
    });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.match(/key\[\d+\]=down/g) ?? [];
  };
  assert.deepEqual(keysDown(), []);
  // The screen as the target, as a controller opening the desktop's screen link picks it.
  const selected = await controller.page.evaluate((limitMs) => new Promise((resolve) => {
    const channel = window.channels.MessageChannel;
    const timer = setTimeout(() => resolve(null), limitMs);
    channel.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      if (m.msgType !== 'remoteWindowSelected') return;
      clearTimeout(timer);
      resolve(m);
    });
    channel.send(JSON.stringify({ msgType: 'remoteWindowSelect', requestId: 'select-1', data: { mode: 'screen' } }));
  }), scaled(10000));
  assert.ok(selected && !selected.data.error, JSON.stringify(selected));
  await controller.page.evaluate(
    (m) => window.channels.MessageChannel.send(m),
    JSON.stringify({ msgType: 'qvTandryBehavior', data: { type: 'keyboardPressKey', key: ['shift'] } }),
  );
  await until('the shift key down on the X server', () => keysDown().length === 1, 10000).catch((e) => {
    throw new Error(`${e.message}\nhost log:\n${hostOutput().split('\n').filter((l) => l.includes(' tandry_')).join('\n')}`);
  });

  // Quit, as the session's user does.
  const quit = Date.now();
  p.child.kill('SIGTERM');
  t.diagnostic((await controller.waitSessionEnd(quit, 2000)).join(', '));
  const r = await finished(p, 45000);
  assert.equal(r.status, 0, r.stderr);
  const lines = (fs.existsSync(ends) ? fs.readFileSync(ends, 'utf8') : '').split('\n').filter(Boolean);
  assert.deepEqual(lines.filter((l) => l.startsWith('--exit-on-stdin-close ')), ['--exit-on-stdin-close 0']);
  assert.match(hostOutput(), /Stopping the host reason=standard input ended/);
  assert.deepEqual(keysDown(), []);
});
