// A session bus of a test's own, kept apart from harness.mjs so that a program that
// starts its own display (the page demo) can use it without the harness's display check.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// The bus starts no services: the desktop portals a GTK program asks for would be
// started on it, mount a file system of theirs in the home folder, compete with the
// portals of every other test for it and outlive the test.
function closedConfig() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvella-bus-'));
  const file = path.join(dir, 'bus.conf');
  fs.writeFileSync(file, `<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${os.tmpdir()}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(file, 0o644);
  return { dir, file };
}

// A session bus of the test's own; resolves with its address. `as` ({ uid, gid, env }) runs
// it as another user, whose programs it then serves.
export function startBus(t, as = {}) {
  const config = closedConfig();
  return new Promise((resolve, reject) => {
    const bus = spawn('dbus-daemon', [`--config-file=${config.file}`, '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'], ...as });
    let out = '';
    bus.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) resolve(line.trim());
    });
    bus.on('error', reject);
    t.after(() => {
      bus.kill('SIGTERM');
      fs.rmSync(config.dir, { recursive: true, force: true });
    });
  });
}
