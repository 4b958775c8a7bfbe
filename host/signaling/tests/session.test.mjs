// OrvellaHost's peer sessions against headless Chromium, inside the test network namespace: the
// stand-in grants a session over Socket.IO, the controller page answers the host's offer, and
// the screen of an Xvfb desktop with a moving window decodes in the browser.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { scaled } from '../../../tests/rig/time.mjs';
import { connectedSession as session, startRig } from './session_rig.mjs';

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const skip = process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)';
if (skip && required) throw new Error(`required but missing: ${skip}`);

const dataOf = (r) => r.payload.data;

test('VP9 of the screen decodes at its full size; the offer and candidate records are exact', { skip }, async (t) => {
  const rig = await session(t);
  const c = rig.controller;
  // 60 frames soon after connected (the limit is generous: the suite shares a loaded machine).
  const sixty = await c.waitStats((s) => s.framesDecoded >= 60 && s.width > 0, 10000, '60 frames');
  assert.equal(sixty.codec, 'video/VP9');
  assert.equal(sixty.width, 1920);
  assert.equal(sixty.height, 1080);
  await rig.waitHostLine(/TieredVideoTrack bound negotiated video codec from SDP answer codec=VP9$/);

  // The offer: VP9 then the two H.264 rows, no AV1 on this machine ("auto").
  const offers = c.received.filter((r) => r.name === 'nativeWebRtcOffer');
  assert.equal(offers.length, 1);
  const offer = dataOf(offers[0]);
  // Every member, in the order they went out on the wire: the signalling writer lists each
  // object's members in ascending byte order of their names, the envelope's included.
  assert.deepEqual(Object.keys(offers[0].payload), ['data', 'request_id', 'socket_id', 'time', 'user_info', 'user_token']);
  assert.deepEqual(Object.keys(offer.sdp), ['sdp', 'type']);
  assert.deepEqual(Object.keys(offer), [
    'candidate', 'isRemoteDesk', 'maxBitrate', 'maxFramerate', 'receiver', 'resolutionRatio', 'roomId', 'sdp',
    'sender', 'sessionId', 'sessionToken',
  ]);
  assert.equal(offer.sessionId, 'session-1');
  assert.equal(offer.sessionToken, 'session-token-1');
  assert.equal(offer.sender, 'host-socket');
  assert.equal(offer.receiver, 'controller-socket');
  assert.equal(offer.roomId, 'room-1');
  assert.equal(offer.isRemoteDesk, true);
  assert.equal(offer.candidate, null);
  assert.equal(offer.maxBitrate, null);
  assert.equal(offer.sdp.type, 'offer');
  const video = offer.sdp.sdp.split(/\r\n/).find((l) => l.startsWith('m=video'));
  assert.deepEqual(video.split(' ').slice(3).filter((pt) => ['96', '98', '102', '104'].includes(pt)), ['98', '102', '104']);
  for (const line of [
    'a=rtpmap:98 VP9/90000', 'a=fmtp:98 profile-id=0', 'a=rtcp-fb:98 goog-remb', 'a=rtcp-fb:98 ccm fir',
    'a=rtcp-fb:98 nack', 'a=rtcp-fb:98 nack pli', 'a=rtpmap:102 H264/90000', 'a=rtpmap:104 H264/90000',
  ])
    assert.ok(offer.sdp.sdp.includes(`${line}\r\n`), line);
  assert.match(offer.sdp.sdp, /a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e0[0-9a-f]{2}\r\n/);
  assert.ok(!/a=rtpmap:96 /.test(offer.sdp.sdp));

  // Candidates come after the offer, each with sdpMid "" and index 0; none marks the end.
  const firstOffer = c.received.findIndex((r) => r.name === 'nativeWebRtcOffer');
  const candidates = c.received.map((r, i) => ({ ...r, i })).filter((r) => r.name === 'nativeWebRtcCandidate');
  assert.ok(candidates.length > 0);
  for (const r of candidates) {
    assert.ok(r.i > firstOffer);
    const d = dataOf(r);
    assert.equal(d.sdp, null);
    assert.equal(d.isRemoteDesk, true);
    assert.equal(d.maxFramerate, null);
    assert.deepEqual(Object.keys(d.candidate), ['candidate', 'sdpMLineIndex', 'sdpMid', 'usernameFragment']);
    assert.equal(d.candidate.sdpMid, '');
    assert.equal(d.candidate.sdpMLineIndex, 0);
    assert.equal(d.candidate.usernameFragment, null);
    assert.match(d.candidate.candidate, /^candidate:\S+ 1 udp \d+ \S+ \d+ typ \w+/i);
  }
});

test('half the resolution ratio halves the encode size', { skip }, async (t) => {
  const rig = await session(t, { grant: { resolutionRatio: 0.5 } });
  const s = await rig.controller.waitStats((x) => x.framesDecoded >= 10 && x.width > 0, 8000, 'frames');
  assert.equal(s.width, 960);
  assert.equal(s.height, 540);
});

test('an answer that keeps only H.264 binds and decodes H.264', { skip }, async (t) => {
  const rig = await session(t, { answerCodecs: ['H264'] });
  const s = await rig.controller.waitFrames(30, 8000).catch((e) => {
    throw new Error(`${e.message}\nhost:\n${rig.hostOut.split('\n').filter((l) => !/^\s*$/.test(l)).slice(-25).join('\n')}`);
  });
  assert.equal(s.codec, 'video/H264');
  await rig.waitHostLine(/TieredVideoTrack bound negotiated video codec from SDP answer codec=H264$/);
});

// The controller's side of the end: both channels closed and both transports closed, each within
// the limit from `since`; the connection states the page went through are reported.
async function seesTheEnd(t, c, since, limitMs) {
  t.diagnostic((await c.waitSessionEnd(since, limitMs)).join(', '));
  const states = c.events.filter((e) => e.type === 'state' && e.at >= since).map((e) => `${e.state} +${e.at - since} ms`);
  t.diagnostic(`connectionState since: ${states.join(', ') || `still ${c.state}`}`);
}

test('the end of the session ends the capture thread, and the controller sees its channels and transports close', { skip }, async (t) => {
  const rig = await session(t);
  await rig.controller.waitFrames(5, 8000);
  await rig.controller.waitChannelsOpen();
  assert.ok(rig.hostThreads().includes('qv_tandry-captu'), rig.hostThreads().join(','));
  const asked = Date.now();
  rig.controller.endSession();
  await rig.waitHostLine(/Remote session ended/);
  const ended = Date.now();
  while (rig.hostThreads().includes('qv_tandry-captu') && Date.now() - ended < scaled(5000)) await new Promise((r) => setTimeout(r, 10));
  const left = Date.now() - ended;
  assert.ok(!rig.hostThreads().includes('qv_tandry-captu'), `capture thread still there ${left} ms after the end`);
  // The 200 ms it should take is a speed figure, not a pass mark: a loaded machine can be slower.
  t.diagnostic(`capture thread left ${left} ms after the session ended (target 200 ms)`);
  // At once, not when its own timeouts run out: 2 s (the until scales it for a loaded machine).
  await seesTheEnd(t, rig.controller, asked, 2000);
});

// Polls `check` until it holds, within the limit (scaled for a loaded machine).
async function poll(check, timeoutMs, what) {
  const deadline = Date.now() + scaled(timeoutMs);
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Every file under `dir` with its bytes.
function filesOf(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir, { recursive: true })) {
    const file = path.join(dir, name);
    if (fs.statSync(file).isFile()) out[name] = fs.readFileSync(file, 'base64');
  }
  return out;
}

test('SIGTERM releases the key a controller holds, closes its session and ends the host with status 0', { skip }, async (t) => {
  const rig = await session(t);
  const c = rig.controller;
  await c.waitChannelsOpen();
  // The keys the X server has down through XTest, which the host's input goes through.
  const keysDown = () => {
    const r = spawnSync('xinput', ['query-state', 'Virtual core XTEST keyboard'], {
      env: { ...process.env, DISPLAY: rig.xvfb.display },
      encoding: 'utf8',
    });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.match(/key\[\d+\]=down/g) ?? [];
  };
  assert.deepEqual(keysDown(), []);
  await c.page.evaluate(
    (m) => window.channels.MessageChannel.send(m),
    JSON.stringify({ msgType: 'qvTandryBehavior', data: { type: 'keyboardPressKey', key: ['shift'] } }),
  );
  await poll(() => keysDown().length === 1, 5000, 'the shift key down on the X server');
  const files = filesOf(rig.home);

  const sent = Date.now();
  rig.host.kill('SIGTERM');
  await poll(() => rig.host.exitCode !== null || rig.host.signalCode !== null, 10000, 'the host to end');
  const r = { status: rig.host.exitCode, signal: rig.host.signalCode };
  t.diagnostic(`host ended ${Date.now() - sent} ms after SIGTERM`);
  assert.deepEqual(r, { status: 0, signal: null }, rig.hostErr);
  assert.deepEqual(keysDown(), []);
  await seesTheEnd(t, c, sent, 2000);
  assert.deepEqual(filesOf(rig.home), files);
  assert.match(rig.hostOut, /Stopping the host reason=SIGTERM/);
  assert.match(rig.hostOut, /Host stopping: closing every session sessions=1/);
});

test("the rig's clean-up ends the host as its desktop program does: by its input alone, with status 0", { skip }, async (t) => {
  const rig = await startRig({ controller: false });
  t.after(() => rig.stop());
  await rig.waitHostLine(/Host registered online/, 20000);
  await rig.stop();
  assert.deepEqual({ status: rig.host.exitCode, signal: rig.host.signalCode }, { status: 0, signal: null }, rig.hostErr);
  assert.match(rig.hostOut, /Stopping the host reason=standard input ended/);
  assert.doesNotMatch(rig.hostOut, /Stopping the host reason=SIG/);
});

// coturn inside the namespace with one long-term credential; resolves once it listens.
async function startTurn(t, addr) {
  const turn = spawn('turnserver', [
    '-n', `--listening-ip=${addr}`, `--relay-ip=${addr}`, '--listening-port=3478', '--lt-cred-mech',
    '--user=orvella:turn-secret', '--realm=orvella.test', '--no-tcp', '--no-tls', '--no-dtls', '--no-cli',
    '--no-tcp-relay', '--log-file=stdout', '--simple-log', '--pidfile=/dev/null', '--allow-loopback-peers', '--verbose',
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => turn.kill('SIGKILL'));
  let out = '';
  turn.stdout.on('data', (d) => (out += d));
  // Printed once every relay thread has its listening socket.
  await new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      if (out.includes('Total General servers')) resolve(clearInterval(timer));
      else if (turn.exitCode !== null) reject(new Error(`turnserver ended: ${out}`), clearInterval(timer));
    }, 25);
  });
  return { output: () => out };
}

test('the ICE servers the service hands out reach the peer connection: its TURN entry gives relayed candidates', { skip }, async (t) => {
  const addr = process.env.ORVELLA_NETNS_ADDR;
  const turn = await startTurn(t, addr);
  const rig = await session(t, {
    iceServers: [{ urls: [`turn:${addr}:3478?transport=udp`], username: 'orvella', credential: 'turn-secret' }],
  });
  const asked = rig.service.requests.filter((r) => r.path === '/webrtc/ice-servers');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].method, 'POST');
  assert.equal(asked[0].headers.authorization, 'Bearer session-token-1');
  // A relayed candidate needs an allocation, which coturn grants only with the served credentials.
  const relayed = (r) => r.name === 'nativeWebRtcCandidate' && / typ relay /.test(dataOf(r).candidate?.candidate ?? '');
  await rig.controller.until(() => rig.controller.received.some(relayed), 10000, 'a relayed candidate from the host');
  assert.match(dataOf(rig.controller.received.find(relayed)).candidate.candidate, new RegExp(` ${addr.replace(/\./g, '\\.')} \\d+ typ relay `));
  assert.match(turn.output(), /user <orvella>/);
});
