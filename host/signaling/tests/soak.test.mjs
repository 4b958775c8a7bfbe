// Soak: OrvellaHost in host mode against the service stand-in, one headless Chromium controller
// granted a session, connecting and leaving, many times in a row (a new peer connection in the
// page each time). After the first cycle the host holds what it will hold: its open file
// descriptors, threads and resident memory stay within a small margin of that level, and in the
// long form (20 cycles or more) memory grows little after the tenth.
// A cycle takes seconds, so this runs only behind scripts/test --soak (ORVELLA_SOAK_CYCLES set,
// 200 there); the normal suite skips it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { scaled } from '../../../tests/rig/time.mjs';
import { startRig } from './session_rig.mjs';

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const netns = process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)';
if (netns && required) throw new Error(`required but missing: ${netns}`);
const skip = netns || (process.env.ORVELLA_SOAK_CYCLES ? false : 'a soak test: scripts/test --soak');

const cycles = Math.max(2, Number(process.env.ORVELLA_SOAK_CYCLES ?? 200));
// Above the level after the first cycle. Memory that a session's threads free and glibc keeps
// (a VP9 encoder's buffers alone are about 18 MB) added some 25 MB over the first sessions.
const margin = { fds: 4, threads: 2, rssKib: 12 * 1024 };
// Growth of resident memory from the tenth cycle to the last, in the long form.
const lateGrowthKib = 8 * 1024;
// Under a host wrapper (ORVELLA_HOST_WRAPPER in the rig, a heap profiler) the resident memory is
// mostly the profiler's own: it is reported then, not held to the limits.
const checkMemory = !process.env.ORVELLA_HOST_WRAPPER;

function usage(pid) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  const threads = fs.readdirSync(`/proc/${pid}/task`).length;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
  return { fds, threads, rssKib: kib('VmRSS'), anonKib: kib('RssAnon'), fileKib: kib('RssFile') };
}

// The kinds of the open descriptors ("socket", "pipe", "anon_inode:[eventfd]", a file's path)
// with their counts, for the failure message.
function fdKinds(pid) {
  const kinds = {};
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).replace(/:\[\d+\]$/, '');
    } catch {
      continue;
    }
    kinds[target] = (kinds[target] ?? 0) + 1;
  }
  return kinds;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function poll(check, timeoutMs, what) {
  for (const deadline = Date.now() + timeoutMs; !check(); await sleep(20))
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
}

test(`${cycles} session grants and closes hold the host's fds, threads and memory`, { skip, timeout: 1800_000 }, async (t) => {
  // A small screen keeps the encoder's share of two cores low.
  const rig = await startRig({ screen: '320x240x24' });
  t.after(() => rig.stop());
  const c = rig.controller;
  const ended = () => rig.hostOut.split('\n').filter((l) => /Remote session ended/.test(l)).length;
  const capturing = () => rig.hostThreads().includes('qv_tandry-captu');
  const detail = () =>
    `\nhost stdout (last lines):\n${rig.hostOut.split('\n').slice(-30).join('\n')}\nhost stderr:\n${rig.hostErr.slice(-2000)}\npage errors: ${c.errors}`;

  let first = null;
  const rssByCycle = [];
  // Resident memory split into anonymous and file-backed pages, after each cycle.
  const splitByCycle = [];
  for (let i = 1; i <= cycles; i++) {
    const sessionId = `soak-${i}`;
    c.state = undefined;
    c.grant({ sessionId, token: `soak-token-${i}` });
    try {
      await c.until(() => c.received.some((r) => r.name === 'nativeWebRtcOffer' && r.payload?.data?.sessionId === sessionId), 20000, `the offer of ${sessionId}`);
      await c.waitConnected(20000);
      await c.waitFrames(1, 10000);
    } catch (e) {
      throw new Error(`cycle ${i}: ${e.message}${detail()}`);
    }
    c.endSession();
    await poll(() => ended() >= i, scaled(10000), `the end of ${sessionId}`).catch((e) => {
      throw new Error(`cycle ${i}: ${e.message}${detail()}`);
    });
    // The session's capture thread ends with it.
    const deadline = Date.now() + scaled(5000);
    while (capturing() && Date.now() < deadline) await sleep(20);
    assert.ok(!capturing(), `cycle ${i}: the capture thread outlived the session`);
    if (i === 1) {
      await sleep(500);
      first = usage(rig.hostPid());
      first.kinds = fdKinds(rig.hostPid());
    }
    const now = usage(rig.hostPid());
    rssByCycle.push(now.rssKib);
    splitByCycle.push(`${now.anonKib}+${now.fileKib}`);
  }

  // Threads and sockets of the last session may take a moment to go.
  let last = usage(rig.hostPid());
  const within = (u) =>
    u.fds <= first.fds + margin.fds && u.threads <= first.threads + margin.threads && (!checkMemory || u.rssKib <= first.rssKib + margin.rssKib);
  for (const deadline = Date.now() + scaled(5000); !within(last) && Date.now() < deadline; ) {
    await sleep(100);
    last = usage(rig.hostPid());
  }
  const said = `after the first cycle ${JSON.stringify({ ...first, kinds: undefined })}, after ${cycles}: ${JSON.stringify(last)}`;
  t.diagnostic(said);
  t.diagnostic(`resident KiB after each cycle: ${rssByCycle.join(' ')}`);
  t.diagnostic(`of which anonymous+file-backed: ${splitByCycle.join(' ')}`);
  assert.ok(last.fds <= first.fds + margin.fds,
    `open fds grew: ${said}\nafter the first cycle: ${JSON.stringify(first.kinds)}\nat the end: ${JSON.stringify(fdKinds(rig.hostPid()))}`);
  assert.ok(last.threads <= first.threads + margin.threads, `threads grew: ${said}\n${rig.hostThreads().join(',')}`);
  if (checkMemory) assert.ok(last.rssKib <= first.rssKib + margin.rssKib, `resident memory grew: ${said}`);
  if (checkMemory && cycles >= 20) {
    const tenth = rssByCycle[9];
    assert.ok(last.rssKib <= tenth + lateGrowthKib,
      `resident memory grew after the tenth cycle: ${tenth} KiB then, ${last.rssKib} KiB after ${cycles}`);
  }
  assert.equal(c.received.filter((r) => r.name === 'nativeWebRtcOffer').length >= cycles, true);
});
