// The loop bench cannot hang on its X server: against a server that accepts the connection
// and never answers the client's setup request (the state a server left in after a reset
// was found in: the request unread, the client waiting for ever), the bench ends within its
// X limit with one line that says what did not finish.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';

const build = process.env.ORVELLA_BUILD_DIR;
const factor = Number(process.env.ORVELLA_TEST_TIME_FACTOR ?? 1);

// A listener at the socket path of a display number no server uses.
async function silentServer() {
  fs.mkdirSync('/tmp/.X11-unix', { recursive: true, mode: 0o1777 });
  for (let n = 4000 + (process.pid % 1000); n < 6000; n++) {
    const file = `/tmp/.X11-unix/X${n}`;
    if (fs.existsSync(file) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const received = [];
    const sockets = [];
    const server = net.createServer((s) => {
      sockets.push(s);
      s.on('data', (d) => received.push(d.length));
      s.on('error', () => {});
    });
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(file, () => resolve(true));
    });
    if (!ok) continue;
    const close = () => {
      for (const s of sockets) s.destroy();
      server.close();
      fs.rmSync(file, { force: true });
    };
    return { display: `:${n}`, received, close };
  }
  throw new Error('no free display number for the silent server');
}

test('the loop bench ends with one line when its X server never answers', { timeout: 60_000 * factor }, async () => {
  const x = await silentServer();
  try {
    const limit = 2;
    const started = Date.now();
    const child = spawn(path.join(build, 'bench', 'media_loop_bench'), ['10'], {
      env: { ...process.env, DISPLAY: x.display, ORVELLA_LOOP_BENCH_X_LIMIT: String(limit) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const guard = setTimeout(() => child.kill('SIGKILL'), 40_000 * factor);
    const code = await new Promise((resolve) => child.once('close', (c, signal) => resolve(signal ?? c)));
    clearTimeout(guard);
    assert.equal(code, 3, out);
    assert.equal(out, `media_loop_bench: opening the X display for the moving pattern did not finish within ${limit} s; stopping\n`);
    assert.ok(Date.now() - started >= limit * 1000, 'ended before its limit');
    // The client did connect and send its setup request, which was never answered.
    assert.ok(x.received.reduce((a, b) => a + b, 0) >= 12, `setup bytes received: ${x.received}`);
  } finally {
    x.close();
  }
});
