// What the desktop program's process tests share: a session bus of the test's
// own, starting the program and waiting for it, polling with a deadline, and
// reading windows with the X tools.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { scaled } from '../../tests/rig/time.mjs';
import { startBus } from './bus.mjs';
import { sanitizerSettings } from './sanitizer_settings.mjs';

export { scaled, startBus };

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.ORVELLA_BUILD_DIR ?? path.resolve(here, '../../build');
export const bin = path.join(buildDir, 'bin', 'orvella-bridge-desktop');

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
// False when a display is there; else the reason to skip (a failure under scripts/test).
export const noDisplay = process.env.DISPLAY ? false : 'needs a display (tests/rig/with-xvfb)';
if (noDisplay && required) throw new Error(`required but missing: ${noDisplay}`);


// For a run as another user: the program, with the helper it starts from its own folder,
// copied into `dir` (a folder of the test's own that every user can enter), since that user
// may not be able to enter the checkout (a clone under root's home, 0700 on Debian); and the
// sanitizer settings with the files they name copied there too. Gives { program, env }, the
// env to add to the program's own.
export function reachableCopy(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.chmodSync(dir, 0o755);
  for (const name of ['orvella-bridge-desktop', 'orvella-platform-query']) {
    fs.copyFileSync(path.join(path.dirname(bin), name), path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  const env = {};
  for (const [k, v] of Object.entries(sanitizerSettings)) {
    env[k] = v.replace(/(^|:)suppressions=([^:]+)/g, (_, lead, file) => {
      const copy = path.join(dir, `${k.toLowerCase()}-${path.basename(file)}`);
      fs.copyFileSync(file, copy);
      fs.chmodSync(copy, 0o644);
      return `${lead}suppressions=${copy}`;
    });
  }
  return { program: path.join(dir, 'orvella-bridge-desktop'), env };
}

// Starts a program (as another user with `as`: { uid, gid }); `done` resolves with its status
// and output once it ended.
export function launch(args, env, program = bin, as = {}) {
  const child = spawn(program, args, { env: env && { ...sanitizerSettings, ...env }, stdio: ['pipe', 'pipe', 'pipe'], ...as });
  const p = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (p.stdout += d));
  child.stderr.on('data', (d) => (p.stderr += d));
  p.done = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal, stdout: p.stdout, stderr: p.stderr })));
  return p;
}

export async function finished(p, ms = 20000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => {
      p.child.kill('SIGKILL');
      reject(new Error(`did not end in time\nstdout: ${p.stdout}\nstderr: ${p.stderr}`));
    }, scaled(ms));
  });
  try {
    return await Promise.race([p.done, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// The default limit leaves room for a machine busy with the rest of the suite: under a full
// parallel run a start that takes a second alone has been seen to take over fifteen.
export async function until(what, check, ms = 45000) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {}
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export const run = (cmd, args, env) => execFileSync(cmd, args, { env, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });

// A window's place, size and map state as xwininfo reports them.
export function windowInfo(id, env) {
  const out = run('xwininfo', ['-id', String(id)], env);
  const num = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    viewable: /Map State: IsViewable/.test(out),
  };
}

// The root window's work area (the first desktop's), from _NET_WORKAREA.
export function workArea(env) {
  const out = run('xprop', ['-root', '_NET_WORKAREA'], env);
  const [x, y, width, height] = out.split('=')[1].split(',').map((s) => Number(s.trim()));
  return { x, y, width, height };
}

export function activeWindow(env) {
  try {
    return Number(run('xdotool', ['getactivewindow'], env).trim());
  } catch {
    return 0;
  }
}
