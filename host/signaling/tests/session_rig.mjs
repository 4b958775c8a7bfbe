// One streamed desktop on this machine: the service stand-in, Xvfb with the moving test
// application, OrvellaHost in host mode against the stand-in, and (unless told otherwise) headless
// Chromium as the controller. Used by the session tests and by scripts/demo.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../../../tests/service/server.mjs';
import { startController } from '../../../tests/rig/controller.mjs';
import { scaled } from '../../../tests/rig/time.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../../..');
export const buildDir = process.env.ORVELLA_BUILD_DIR ?? path.join(sourceDir, 'build');
const bin = (name) => path.join(buildDir, 'bin', name);

function waitFor(check, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + timeoutMs;
    const tick = () => {
      const v = check();
      if (v) return resolve(v);
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 25);
    };
    tick();
  });
}

// Xvfb on a display number it picks itself, with the given screen.
async function startXvfb(screen) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let number = '';
  child.stdio[3].on('data', (d) => (number += d));
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  await waitFor(() => number.includes('\n') || child.exitCode !== null, 20000, 'Xvfb');
  if (!number.includes('\n')) throw new Error(`Xvfb did not start: ${stderr}`);
  return { child, display: `:${number.trim()}` };
}

function stop(child, signal = 'SIGTERM', graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
    child.once('close', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill(signal);
  });
}

// Ends a host started with --exit-on-stdin-close as its desktop program does: the end of its
// standard input is the host's own stop (held keys released, every session closed, status 0 within
// its 5 s bound), and only a host still running after that bound and its last release is killed. A
// signal on top would be a second stop request, which the host answers by dying at once.
function endHost(child, graceMs = 6000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), scaled(graceMs));
    child.once('close', () => {
      clearTimeout(timer);
      resolve();
    });
    child.stdin.end();
  });
}

// A rig (startRig's options) whose controller is granted the session (options.grant, {} by
// default) and has connected within 20 s; the test `t` stops it. A connection that does not come
// fails with the host's output and the page's errors.
export async function connectedSession(t, options = {}) {
  const rig = await startRig(options);
  t.after(() => rig.stop());
  rig.controller.grant(options.grant ?? {});
  try {
    await rig.controller.waitConnected(20000);
  } catch (e) {
    throw new Error(`${e.message}\nhost stdout:\n${rig.hostOut}\nhost stderr:\n${rig.hostErr}\npage errors: ${rig.controller.errors}`);
  }
  return rig;
}

// options: screen ("1920x1080x24"), capture (extra lines of the [capture] section), staticApp,
// display (an X display to use instead of a new Xvfb with the moving application),
// initialTarget ("primary_screen"), env (more variables for the host),
// answerCodecs (the codecs the controller keeps, e.g. ['H264']), maxMessageSize (the message size
// the controller's answer advertises), controller (false: none),
// log (a function for progress lines), hostEnv (extra environment of the host),
// iceServers (the list the service hands out for the session; none by default).
export async function startRig(options = {}) {
  const log = options.log ?? (() => {});
  const rig = { hostOut: '', hostErr: '', closers: [] };
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'orvella-session-'));
  rig.home = home;
  rig.closers.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  try {
    rig.service = await startService();
    rig.closers.push(() => rig.service.close());
    if (options.iceServers) rig.service.iceServers = options.iceServers;
    log(`service stand-in on ${rig.service.baseUrl}`);

    if (options.display) {
      rig.xvfb = { display: options.display };
    } else {
      rig.xvfb = await startXvfb(options.screen ?? '1920x1080x24');
      rig.closers.push(() => stop(rig.xvfb.child));
      log(`Xvfb on display ${rig.xvfb.display} (${options.screen ?? '1920x1080x24'})`);
      rig.app = spawn(bin('orvella_moving_window'), options.staticApp ? ['--static'] : [], {
        env: { ...process.env, DISPLAY: rig.xvfb.display },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      rig.closers.push(() => stop(rig.app));
      let appOut = '';
      rig.app.stdout.on('data', (d) => (appOut += d));
      await waitFor(() => appOut.includes('window'), 10000, 'the moving test application');
    }

    if (options.controller !== false) {
      rig.controller = await startController(rig.service, {
        answerCodecs: options.answerCodecs,
        maxMessageSize: options.maxMessageSize,
      });
      rig.closers.push(() => rig.controller.close());
    }

    const config = path.join(home, 'host.toml');
    fs.writeFileSync(
      config,
      `[identity]\nmetadata_base_url = "${rig.service.baseUrl}/no-metadata"\n\n` +
        `[capture]\ninitial_target = "${options.initialTarget ?? 'primary_screen'}"\n${options.capture ?? ''}\n`,
    );
    const local = ['127.0.0.1', process.env.ORVELLA_NETNS_ADDR].filter(Boolean).join(',');
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      USER: 'demo',
      NO_COLOR: '1',
      DISPLAY: rig.xvfb.display,
      TANDRY_LOG: 'tandry_host=info,tandry_media=info',
      QV_TANDRY_API_BASE_URL: rig.service.baseUrl,
      QV_TANDRY_WS_BASE_URL: rig.service.baseUrl,
      QV_TANDRY_WEB_INVITE_BASE_URL: `${rig.service.baseUrl}/web`,
      QV_TANDRY_DEFAULT_STUN_URL: 'stun:127.0.0.1:3478',
      ...(options.env ?? {}),
      ...(options.hostLocalAddresses !== false && process.env.ORVELLA_NETNS_ADDR ? { QV_TANDRY_ICE_LOCAL_ADDRESSES: local } : {}),
      ...(options.hostEnv ?? {}),
    };
    // ORVELLA_HOST_WRAPPER: a command the host's command line is handed to (a profiler's
    // launcher such as tests/rig/massif-host); it gets the host's environment plus the
    // ORVELLA_WRAPPER_* variables, and rig.hostPid() finds the host below it.
    const hostArgs = [bin('OrvellaHost'), '-c', config, '--personal-device', '--exit-on-stdin-close'];
    const wrapper = process.env.ORVELLA_HOST_WRAPPER;
    if (wrapper)
      for (const [k, v] of Object.entries(process.env)) if (k.startsWith('ORVELLA_WRAPPER_')) env[k] = v;
    rig.host = spawn(wrapper ?? hostArgs[0], wrapper ? hostArgs : hostArgs.slice(1), {
      env,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    rig.closers.push(() => endHost(rig.host));
    rig.host.stdout.on('data', (d) => {
      rig.hostOut += d;
      if (options.echoHost) process.stderr.write(d);
    });
    rig.host.stderr.on('data', (d) => {
      rig.hostErr += d;
      if (options.echoHost) process.stderr.write(d);
    });
    log(`OrvellaHost started (pid ${rig.host.pid})`);
    if (rig.controller) await rig.controller.waitForHost(20000);
  } catch (e) {
    await rig.stop?.();
    for (const c of rig.closers.reverse()) await c().catch(() => {});
    throw e;
  }

  rig.waitHostLine = (pattern, timeoutMs = 10000) =>
    waitFor(() => rig.hostOut.split('\n').find((l) => pattern.test(l)), timeoutMs, `host line ${pattern}`);
  // The host's process id: the spawned process, or under a wrapper the first of its descendants
  // whose command line names the host's program and which is not a copy of the wrapper (a
  // profiler runs the host under its own name: valgrind's is massif-amd64-li). The wrapper's own
  // id until the host has started.
  rig.hostPid = () => {
    if (!process.env.ORVELLA_HOST_WRAPPER) return rig.host.pid;
    const read = (pid, file) => {
      try {
        return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
      } catch {
        return null;
      }
    };
    const children = (pid) => (read(pid, `task/${pid}/children`) ?? '').split(' ').filter(Boolean).map(Number);
    const wrapperName = read(rig.host.pid, 'comm');
    for (let queue = children(rig.host.pid); queue.length; ) {
      const pid = queue.shift();
      const comm = read(pid, 'comm');
      if (comm === null) continue;
      if (comm !== wrapperName && (read(pid, 'cmdline') ?? '').split('\0').includes(bin('OrvellaHost'))) return pid;
      queue.push(...children(pid));
    }
    return rig.host.pid;
  };
  // The host's threads by name (from /proc).
  rig.hostThreads = () => {
    const pid = rig.hostPid();
    try {
      return fs
        .readdirSync(`/proc/${pid}/task`)
        .map((t) => {
          try {
            return fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
          } catch {
            return null;
          }
        })
        .filter(Boolean);
    } catch {
      return [];
    }
  };
  rig.stop = async () => {
    const closers = rig.closers.reverse();
    rig.closers = [];
    for (const c of closers) await c().catch(() => {});
  };
  return rig;
}
