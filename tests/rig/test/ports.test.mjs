import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { once } from 'node:events';
import { join } from 'node:path';
import { freePort, freePorts } from '../ports.mjs';
import { RIG, run } from './helpers.mjs';

async function listenOn(port, host) {
  const server = createServer();
  server.listen({ port, host, exclusive: true });
  await once(server, 'listening');
  return server;
}

test('free ports from JavaScript and from the shell are distinct and can be listened on', async () => {
  const fromJs = await freePorts(4);
  const shell = await run(join(RIG, 'free-port'), ['3']);
  assert.equal(shell.code, 0, shell.stderr);
  const fromShell = shell.stdout.trim().split('\n').map(Number);
  assert.equal(fromShell.length, 3);
  assert.equal(new Set(fromJs).size, 4);
  assert.equal(new Set(fromShell).size, 3);

  const servers = [];
  try {
    // The two lists were asked at different moments, so one port may be in both.
    for (const port of new Set([...fromJs, ...fromShell])) servers.push(await listenOn(port, '127.0.0.1'));
    servers.push(await listenOn(await freePort(), '127.0.0.1'));
    const v6 = await run(join(RIG, 'free-port'), ['--host', '::1']);
    assert.equal(v6.code, 0, v6.stderr);
    servers.push(await listenOn(Number(v6.stdout.trim()), '::1'));
  } finally {
    for (const s of servers) s.close();
  }
  assert.equal((await run(join(RIG, 'free-port'), ['--bogus'])).code, 2);
});
