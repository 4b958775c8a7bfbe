// A session bus of a test's own, kept apart from harness.mjs so that a program that
// starts its own display (the page demo) can use it without the harness's display check.
import { spawn } from 'node:child_process';

// A session bus of the test's own; resolves with its address. `as` ({ uid, gid, env }) runs
// it as another user, whose programs it then serves, and `config` replaces the session
// configuration (a bus configuration file).
export function startBus(t, as = {}, config = undefined) {
  return new Promise((resolve, reject) => {
    const kind = config ? `--config-file=${config}` : '--session';
    const bus = spawn('dbus-daemon', [kind, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'], ...as });
    let out = '';
    bus.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.trim());
    });
    bus.on('error', reject);
    t.after(() => bus.kill('SIGTERM'));
  });
}
