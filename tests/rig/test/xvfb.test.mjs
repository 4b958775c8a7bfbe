import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, constants, mkdtempSync, openSync, rmSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { scaled } from '../time.mjs';
import { RIG, alive, firstLine, run, within } from './helpers.mjs';

const WITH_XVFB = join(RIG, 'with-xvfb');

// Opens a window and asks xdotool (which waits for it) to find it by its name,
// then checks the window manager and the session bus.
const DESKTOP_PROBE = `
set -e
xmessage -name rig-probe -title rig-probe "hello from the rig" &
xdotool search --sync --name '^rig-probe$' | head -n 1 | grep -Eq '^[0-9]+$'
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
  --method org.freedesktop.DBus.GetId >/dev/null
echo "$DISPLAY"
kill $!
`;

test('a window appears under Xvfb with a window manager and a session bus', async () => {
  const r = await run(WITH_XVFB, ['sh', '-c', DESKTOP_PROBE]);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout.trim(), /^:\d+$/);
});

test('two desktops run side by side on different displays', async (t) => {
  // Each desktop reports its display and then waits for a line on a fifo of the test's own, so
  // both are up when the displays are compared: a display is free again once its server ends.
  // (The wrapper runs its command without standard input.) The test holds each fifo open for
  // reading and writing, so neither the desktop's open nor the test's write ever blocks.
  const dir = mkdtempSync(join(tmpdir(), 'orvella-rig-xvfb-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const desktops = [1, 2].map((n) => {
    const gate = join(dir, `gate-${n}`);
    execFileSync('mkfifo', [gate]);
    const fd = openSync(gate, constants.O_RDWR);
    t.after(() => closeSync(fd));
    const child = spawn(WITH_XVFB, ['sh', '-c', 'echo "$DISPLAY"; read -r _ < "$0"', gate],
                        { stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM'); });
    return { child, fd, ended: once(child, 'close') };
  });
  const displays = await within(Promise.all(desktops.map((d) => firstLine(d.child))), scaled(40000), 'both displays');
  for (const d of desktops) assert.equal(d.child.exitCode, null, 'still up when the displays are compared');
  for (const display of displays) assert.match(display, /^:\d+$/);
  assert.notEqual(displays[0], displays[1]);

  for (const d of desktops) writeSync(d.fd, 'go\n');
  const codes = await within(Promise.all(desktops.map((d) => d.ended)), scaled(40000), 'both desktops to end');
  assert.deepEqual(codes.map(([code]) => code), [0, 0]);
});

test('--atspi brings up the accessibility bus', async () => {
  const r = await run(WITH_XVFB, ['--atspi', 'gdbus', 'call', '--session', '--dest', 'org.a11y.Bus',
                                  '--object-path', '/org/a11y/bus', '--method', 'org.a11y.Bus.GetAddress']);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /unix:/);
});

test("returns the command's status", async () => {
  const r = await run(WITH_XVFB, ['sh', '-c', 'exit 5']);
  assert.equal(r.code, 5);
});

// A signal to the wrapper ends CMD and everything it ran on: the session bus (and with --atspi
// the accessibility bus's launcher), which would otherwise outlive the run and keep the test's
// output pipe open. CMD prints its own pid and those of the bus daemons, by asking the bus.
const pidOf = (name) => `gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\
  --method org.freedesktop.DBus.GetConnectionUnixProcessID ${name} | sed -E 's/^\\(uint32 ([0-9]+),\\)$/\\1/'`;
for (const { signal, number, args } of [
  { signal: 'SIGINT', number: 2, args: [] },
  { signal: 'SIGTERM', number: 15, args: [] },
  { signal: 'SIGTERM', number: 15, args: ['--atspi'] },
]) {
  test(`${signal} to with-xvfb${args.map((a) => ` ${a}`).join('')} stops CMD and its session bus`, async (t) => {
    const probe = `pids="$$ $(${pidOf('org.freedesktop.DBus')})"
      ${args.includes('--atspi') ? `pids="$pids $(${pidOf('org.a11y.Bus')})"` : ''}
      echo "$pids"
      while :; do sleep 1; done`;
    const child = spawn(WITH_XVFB, [...args, 'sh', '-c', probe], { stdio: ['ignore', 'pipe', 'pipe'] });
    const ended = once(child, 'exit');
    let pids = [];
    t.after(() => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      // What a failing wrapper left behind, which would hold the test's pipes open.
      for (const pid of pids.filter(alive)) process.kill(pid, 'SIGTERM');
    });
    pids = (await within(firstLine(child), scaled(40000), 'the probe\'s pids')).trim().split(' ').map(Number);
    assert.equal(pids.length, args.includes('--atspi') ? 3 : 2, `pids: ${pids}`);
    for (const pid of pids) assert.ok(pid > 0 && alive(pid), `${pid} runs before the signal`);

    child.kill(signal);
    const [code] = await within(ended, scaled(30000), 'with-xvfb to end');
    assert.equal(code, 128 + number);
    // Everything is stopped before the wrapper exits.
    assert.deepEqual(pids.filter(alive), [], `still running after with-xvfb ended (CMD, bus${args.length ? ', launcher' : ''})`);
  });
}

// A signal passed on to CMD is the only one it gets while it takes its own stop: a second one
// right behind it would cut that stop short. CMD counts the TERMs it gets (each wait of its own
// ends at once on one) and takes a second for its stop.
test('CMD takes its own stop after a signal, with no second signal', async () => {
  const probe = `n=0
    trap 'n=$((n + 1)); echo "term $n"' TERM
    echo ready
    while [ "$n" -eq 0 ]; do sleep 0.1 & wait $!; done
    t=0
    while [ "$t" -lt 10 ]; do sleep 0.1 & wait $!; t=$((t + 1)); done
    echo stopped
    exit 0`;
  const child = spawn(WITH_XVFB, ['sh', '-c', probe], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const ended = once(child, 'exit');
  await within(firstLine(child), scaled(40000), 'the probe to start');
  child.kill('SIGTERM');
  const [code] = await within(ended, scaled(30000), 'with-xvfb to end');
  assert.equal(code, 128 + 15);
  assert.match(out, /term 1\n(.|\n)*stopped\n/, out);
  assert.doesNotMatch(out, /term 2/, out);
});
