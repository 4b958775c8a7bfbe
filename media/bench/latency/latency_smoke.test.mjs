// The latency benchmark still works: 30 counters with VP9 at full size, run the way
// run-latency-bench runs it (this test's wrappers give the namespace and the Xvfb). Only
// that it runs and reads counters is checked; its figures are the benchmark's business.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

test('the latency bench runs 30 counters end to end', { timeout: 170_000 }, async () => {
  const child = spawn(process.execPath, [path.join(here, 'latency_bench.mjs'), '--frames', '30', '--configs', 'vp9:1'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const code = await new Promise((resolve) => child.once('close', resolve));
  assert.equal(code, 0, out);
  const m = /counters painted 30, seen (\d+)/.exec(out);
  assert.ok(m && Number(m[1]) > 0, out);
  assert.match(out, /VP9 1920x1080 30 fps: latency median [\d.]+ ms/);
});
