// OrvellaHost in host mode on an X server of the test's own, killed while a session
// captures its screen: the host ends as host mode always ends (its connections close
// with the process, so the service sees it go), says so in one line and fails; the
// state files it wrote at the start stay whole.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { scaled } from '../../../tests/rig/time.mjs';
import { startXvfb } from '../../../tests/rig/xvfb.mjs';
import { hostBin, sandbox } from './helpers.mjs';

// Polls `check` until it gives a value, within the deadline.
async function until(what, check, ms = 30000) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('a lost X server during a session ends the host in one line with status 1', async (t) => {
  const box = await sandbox(t);
  // The session captures the screen from its start, without waiting for a controller's activity.
  box.writeConfig('[capture]\ninitial_target = "primary_screen"\nrespect_activity_lease = false\n');
  const x = await startXvfb({ screen: '640x480x24' });
  t.after(() => x.kill());
  const env = box.env({
    DISPLAY: x.display,
    TANDRY_LOG: 'tandry_host=info',
    // ICE stays on this machine.
    QV_TANDRY_DEFAULT_STUN_URL: 'stun:127.0.0.1:3478',
    QV_TANDRY_ICE_LOCAL_ADDRESSES: '127.0.0.1',
  });
  const host = spawn(hostBin, ['-c', box.config, '--personal-device'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  t.after(() => host.kill('SIGKILL'));
  const out = { stdout: '', stderr: '' };
  host.stdout.on('data', (d) => (out.stdout += d));
  host.stderr.on('data', (d) => (out.stderr += d));
  const ended = new Promise((resolve) => host.on('close', (status, signal) => resolve({ status, signal })));

  // Registered and connected; then a controller's grant starts a session, whose capture reads
  // the screen over and over.
  const sockets = () => box.service.io.of('/').sockets;
  await until('the host on the signalling', () => sockets().size === 1);
  const saved = ['host-state.json', 'connection.json'].map((f) => [f, fs.readFileSync(path.join(box.stateDir, f), 'utf8')]);
  box.service.io.emit('qvTandryStartRemoteResult', {
    code: 0,
    msg: 'ok',
    message: 'ok',
    data: {
      sender: 'controller-socket',
      receiver: 'host-socket',
      roomId: 'room-1',
      deskUserUuid: 'controller-uuid',
      remoteDeskUserUuid: 'host-uuid',
      maxBitrate: 2000,
      maxFramerate: 30,
      resolutionRatio: 1,
      audioContentHint: 'music',
      videoContentHint: 'text',
    },
    session: { id: 's-1', token: 't-1', socketId: 'host-socket', peerId: 'controller-socket', offerer: true },
  });
  await until('the offer', () => box.service.sioEvents.some((e) => JSON.stringify(e.args).includes('v=0')));

  await x.kill();
  // The deadline's timer is cleared once the host ends: a pending one would keep the test's
  // process alive until it fired.
  let deadline;
  const r = await Promise.race([
    ended,
    new Promise((_, reject) => {
      deadline = setTimeout(() => reject(new Error(`the host did not end\n${out.stderr}`)), scaled(20000));
    }),
  ]).finally(() => clearTimeout(deadline));
  assert.deepEqual(r, { status: 1, signal: null }, out.stderr);
  assert.deepEqual(
    out.stderr.split('\n').filter((l) => l.includes('X display lost')),
    [`X display lost: the connection to display ${x.display} was closed`],
  );
  // The service saw the host go, and the state files are as they were.
  await until('the host gone from the signalling', () => sockets().size === 0);
  for (const [f, text] of saved) assert.equal(fs.readFileSync(path.join(box.stateDir, f), 'utf8'), text, f);
});
