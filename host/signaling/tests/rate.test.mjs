// What the host sends to headless Chromium over time, inside the test network namespace: a still
// screen costs almost nothing while frames keep coming, a changing picture is sent as ordinary
// frames (keyframes only when asked for), and packet loss on the namespace's loopback lowers the
// encoder's target rates until it is gone again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { connectedSession as session } from './session_rig.mjs';

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const skip = process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)';
if (skip && required) throw new Error(`required but missing: ${skip}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Frames and payload bytes per second between two stats samples.
function rates(a, b) {
  const seconds = (b.at - a.at) / 1000;
  return { fps: (b.framesDecoded - a.framesDecoded) / seconds, bytesPerSecond: (b.bytesReceived - a.bytesReceived) / seconds };
}

test('a still screen keeps about 30 frames per second coming at under 5 kB/s', { skip }, async (t) => {
  const rig = await session(t, { staticApp: true });
  const c = rig.controller;
  await c.waitFrames(30, 10000);
  // Past the first frames of the still picture (eight encoded ones, then one-byte frames).
  await sleep(1500);
  const a = await c.stats();
  await sleep(3000);
  const b = await c.stats();
  const r = rates(a, b);
  assert.ok(r.fps >= 20 && r.fps <= 40, `frames per second ${r.fps.toFixed(1)}`);
  assert.ok(r.bytesPerSecond < 5000, `payload ${r.bytesPerSecond.toFixed(0)} bytes per second`);
  assert.equal(b.keyFramesDecoded, a.keyFramesDecoded);
});

test('a changing picture is sent as ordinary frames, not as keyframes', { skip }, async (t) => {
  const rig = await session(t);
  const s = await rig.controller.waitFrames(90, 15000);
  // The first frame and a keyframe or two the receiver asked for while starting; never most of them.
  assert.ok(s.keyFramesDecoded >= 1, `keyframes ${s.keyFramesDecoded}`);
  assert.ok(
    s.keyFramesDecoded <= Math.max(3, s.framesDecoded / 10),
    `${s.keyFramesDecoded} keyframes in ${s.framesDecoded} decoded frames`,
  );
});

// The encoder's rate changes the host writes at debug level.
const rateLine = /Encoder rates changed in place: \d+x\d+ @ (\d+)fps, (\d+) kbps/;
function rateChanges(rig) {
  return rig.hostOut
    .split('\n')
    .map((l) => rateLine.exec(l))
    .filter(Boolean)
    .map((m) => ({ fps: Number(m[1]), kbps: Number(m[2]) }));
}

async function waitFor(check, timeoutMs, what, rig) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > deadline) {
      const tail = rig.hostOut.split('\n').slice(-20).join('\n');
      throw new Error(`timed out waiting for ${what}\nhost:\n${tail}`);
    }
    await sleep(100);
  }
}

test('packet loss lowers the target rates and its end raises them again', { skip }, async (t) => {
  const rig = await session(t, { hostEnv: { TANDRY_LOG: 'tandry_host=info,tandry_media=debug' } });
  await rig.controller.waitFrames(30, 10000);
  const active = await rig.waitHostLine(/VP9 Screen-Content encoder active: .* @ \d+fps, \d+ kbps/);
  const [, fullFps, fullKbps] = /@ (\d+)fps, (\d+) kbps/.exec(active).map(Number);
  // A narrow link on the namespace's loopback (every packet between host and browser crosses it):
  // the video overflows the shaper's short queue and most packets are dropped.
  const tc = (...args) => execFileSync('tc', args, { stdio: 'pipe' });
  tc('qdisc', 'add', 'dev', 'lo', 'root', 'tbf', 'rate', '96kbit', 'burst', '4kb', 'latency', '20ms');
  let shaped = true;
  t.after(() => shaped && tc('qdisc', 'del', 'dev', 'lo', 'root'));
  const before = rateChanges(rig).length;
  const lowered = await waitFor(
    () => rateChanges(rig).slice(before).find((r) => r.kbps < fullKbps && r.fps < fullFps),
    20000,
    'lowered target rates',
    rig,
  );
  tc('qdisc', 'del', 'dev', 'lo', 'root');
  shaped = false;
  const after = rateChanges(rig).length;
  const raised = await waitFor(
    () => rateChanges(rig).slice(after).find((r) => r.kbps > lowered.kbps && r.fps >= lowered.fps),
    20000,
    'raised target rates after the loss ended',
    rig,
  );
  assert.ok(raised.kbps <= fullKbps && raised.fps <= fullFps);
  // Frames decode again once the link is clear: the packets the browser asks for after the
  // loss are resent under their own sequence numbers, which the send path must take.
  const s0 = await rig.controller.stats();
  await rig.controller.waitStats((s) => s.framesDecoded >= s0.framesDecoded + 15, 8000, 'frames after the loss');
});
