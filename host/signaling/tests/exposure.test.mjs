// What OrvellaHost shows of itself on the network during a session with headless Chromium, inside
// the test network namespace: no SSDP search for a router's port-mapping service (UPnP) and no
// socket on the SSDP port, no TCP listener beyond loopback, and only IPv4 UDP host candidates.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkSockets, listenSsdp } from '../../../tests/rig/exposure.mjs';
import { connectedSession } from './session_rig.mjs';

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const skip = process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)';
if (skip && required) throw new Error(`required but missing: ${skip}`);

test('a session makes no UPnP search, holds no SSDP socket and no TCP listener beyond loopback', { skip }, async (t) => {
  const ssdp = await listenSsdp();
  t.after(() => ssdp.close());
  const rig = await connectedSession(t, { screen: '640x480x24' });
  await rig.controller.waitFrames(10, 10000);

  // Every candidate the host offered is an IPv4 UDP host candidate.
  const candidates = rig.controller.received
    .filter((r) => r.name === 'nativeWebRtcCandidate')
    .map((r) => r.payload.data.candidate.candidate);
  assert.ok(candidates.length > 0);
  for (const c of candidates) assert.match(c, /^candidate:\S+ 1 udp \d+ \d+\.\d+\.\d+\.\d+ \d+ typ host( |$)/i, c);

  const pid = rig.hostPid();
  checkSockets(pid, candidates, 'host');

  // The listener hears the group (a datagram of the test's own gets in), and nothing else came.
  const own = await ssdp.probe(process.env.ORVELLA_NETNS_ADDR);
  assert.deepEqual(ssdp.seen.filter((d) => d.text !== own), [], `listening on ${ssdp.joined.join(', ')}`);
});
