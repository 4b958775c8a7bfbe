import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { RIG, run, firstLine, namespaces, alive } from './helpers.mjs';

const WITH_NETNS = join(RIG, 'with-netns');

// Inside the namespace: a TCP server on the first veth address, a client bound to
// the second one; prints what each side saw. Also asks for a route off the machine
// (a lookup only, no packet is sent) to show that there is none.
const PROBE = `
const net = require('node:net');
const { execFileSync } = require('node:child_process');
const server = net.createServer((s) => { s.end(s.remoteAddress + '\\n'); });
server.listen(0, process.env.ORVELLA_NETNS_ADDR, () => {
  const socket = net.connect({ host: process.env.ORVELLA_NETNS_ADDR, port: server.address().port,
                               localAddress: process.env.ORVELLA_NETNS_PEER_ADDR });
  let seen = '';
  socket.on('data', (d) => { seen += d; });
  socket.on('end', () => {
    let route = 'none';
    try { route = execFileSync('ip', ['route', 'get', '192.0.2.1'], { stdio: 'pipe' }).toString(); } catch {}
    console.log(JSON.stringify({ seen: seen.trim(), server: server.address().address, route }));
    server.close();
  });
});
`;

test('a client in the namespace reaches a server on the veth address, and nothing routes out', async () => {
  const r = await run(WITH_NETNS, ['node', '-e', PROBE]);
  assert.equal(r.code, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual(out, { seen: '198.18.0.2', server: '198.18.0.1', route: 'none' });
});

test("returns the command's status and removes the namespace", async () => {
  const r = await run(WITH_NETNS, ['sh', '-c', 'echo "$ORVELLA_NETNS"; exit 7']);
  assert.equal(r.code, 7);
  const name = r.stdout.trim();
  assert.match(name, /^orvella-rig-\d+-[0-9a-f]+$/);
  assert.ok(!namespaces().includes(name));
});

test('a signal tears down the namespace and what was left running in it', async () => {
  const child = spawn(WITH_NETNS, ['sh', '-c', 'sleep 60 & echo "$ORVELLA_NETNS $!"; wait'],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  const [name, pid] = (await firstLine(child)).split(' ');
  assert.ok(namespaces().includes(name));
  assert.ok(alive(Number(pid)));
  child.kill('SIGTERM');
  const [code] = await once(child, 'exit');
  assert.equal(code, 128 + 15);
  assert.ok(!namespaces().includes(name));
  assert.ok(!alive(Number(pid)));
});
