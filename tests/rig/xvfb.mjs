// An X server of the test's own, for a test that must take it away from the program under
// test (with-xvfb's server lives as long as the whole test file).
//
//   const x = await startXvfb();      // { child, display: ':N' }
//   ...; await x.kill();              // SIGKILL, resolves once it is gone
//
// With {detached: true} the server is in a process group of its own, so that a Ctrl+C to the
// terminal's group leaves it to the caller's stop.
//
// The server picks its display number itself (-displayfd), so parallel tests never collide.
import { spawn } from 'node:child_process';
import { scaled } from './time.mjs';

export function startXvfb({ screen = '1280x1024x24', deadlineMs = 20000, detached = false } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    detached,
  });
  const gone = new Promise((resolve) => child.once('close', resolve));
  const kill = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await gone;
  };
  return new Promise((resolve, reject) => {
    let number = '';
    let stderr = '';
    const timer = setTimeout(() => {
      kill();
      reject(new Error(`Xvfb did not start in time: ${stderr}`));
    }, scaled(deadlineMs));
    child.stderr.on('data', (d) => (stderr += d));
    child.stdio[3].on('data', (d) => {
      number += d;
      if (!number.includes('\n')) return;
      clearTimeout(timer);
      resolve({ child, display: `:${number.trim()}`, kill });
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once('close', () => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended at start: ${stderr}`));
    });
  });
}
