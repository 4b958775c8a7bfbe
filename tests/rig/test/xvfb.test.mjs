import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { RIG, run } from './helpers.mjs';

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

test('two desktops run side by side on different displays', async () => {
  const [a, b] = await Promise.all([1, 2].map(() => run(WITH_XVFB, ['sh', '-c', 'echo "$DISPLAY"'])));
  assert.equal(a.code, 0, a.stderr);
  assert.equal(b.code, 0, b.stderr);
  assert.notEqual(a.stdout.trim(), b.stdout.trim());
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
