// The demo behind scripts/demo --page: the desktop program's main job, a live application page
// streamed as its document to a viewer whose input goes back into the page, all on this machine.
//
//   the service stand-in (tests/service/), HTTPS with a test CA of the run's own;
//   Debian's Chromium installed under a catalog name ("chatgpt") in a folder of its own under /opt,
//     which the trust rule accepts (a real file owned by root, writable by nobody else), with a
//     desktop entry in the run's XDG data folder, and started as a user starts it, with a local
//     DevTools port, on the demo page (text, an input field, a button, a canvas, an image and a
//     clock line that changes every second);
//   orvella-bridge-desktop with --server and --data-dir, paired through the stand-in's device
//     commands, which lists the application as one it can capture as a page;
//   a viewer page (viewer.html): the "dom-offer" of a web workspace, rrweb's replayer for the
//     recorder's events, the element snapshots of the media packets, the pointer and keys back.
//
//   node demo.mjs            headless Chromium opens the viewer, clicks into the field, types a
//                            line and clicks the button; waits until the line shows in the page
//                            and in the replayed copy, saves the two side by side
//                            (orvella-demo-page.png in $ORVELLA_DEMO_DIR or the current folder),
//                            prints the opening's steps, the counts and the clock's latency,
//                            closes the DOM connection (the viewer's channel closing within 2 s
//                            of dom-close), stops everything, removes its scratch folders and
//                            exits 0
//   node demo.mjs --watch    prints a loopback address of the viewer page for your own browser
//                            and streams until Ctrl+C
//
// Runs as root, on an X server of its own and, headless, inside a network namespace of its own
// (tests/rig/with-netns, which scripts/demo --page sets up). Every step has a
// deadline (scaled by ORVELLA_TEST_TIME_FACTOR under the test suite); a missed one is one line on
// stderr and exit status 1. A program of the run that ends early is that line with the last lines
// of the program's output under it.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../../../tests/service/server.mjs';
import { startBus } from '../bus.mjs';
import { sanitizerSettings } from '../sanitizer_settings.mjs';
import { FLAGS, launch } from '../../../tests/rig/chromium.mjs';
import { connectPage } from '../../../tests/rig/devtools-client.mjs';
import { freePort } from '../../../tests/rig/ports.mjs';
import { scaled } from '../../../tests/rig/time.mjs';
import { makeTestCa } from '../../../tests/rig/tls.mjs';
import { startXvfb } from '../../../tests/rig/xvfb.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../../..');
const buildDir = process.env.ORVELLA_BUILD_DIR ?? path.join(sourceDir, 'build');
const desktopProgram = path.join(buildDir, 'bin', 'orvella-bridge-desktop');
const rrwebDir = path.join(sourceDir, 'packages/remote-recorder/node_modules/rrweb/dist');
const chromiumDir = '/usr/lib/chromium';
const watch = process.argv.includes('--watch');
const outDir = process.env.ORVELLA_DEMO_DIR ?? process.cwd();

// The catalog name the application is installed under (the ChatGPT entry looks for "chatgpt"),
// the title of its desktop entry, and the line the viewer types.
const APP_NAME = 'chatgpt';
const APP_TITLE = 'Orvella demo page';
const LINE = 'Hello from the viewer';
// How soon after dom-close the viewer's channel closes (the desktop's goodbye reaches it).
const CLOSE_MS = 2000;
// Folders of this demo under /opt carry its process id: one whose process is gone is a leftover.
const OPT_PREFIX = 'orvella-page-demo-';

// A reader that went away (a closed terminal, a pipe) must not stop the cleanup.
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});
const say = (line) => process.stdout.write(`${line}\n`);
const note = (line) => process.stdout.write(`  . ${line}\n`);
const seconds = (ms) => `${(ms / 1000).toFixed(ms < 10000 ? 2 : 1)} s`;

// ------------------------------------------------------------------ steps and deadlines

class Missed extends Error {}

const started = Date.now();
const steps = [];
const mark = (name) => {
  steps.push({ name, at: Date.now() });
  note(`${seconds(Date.now() - started).padStart(7)}  ${name}`);
};

// Resolves with the first truthy value of `check` (polled every `pollMs`); after `ms` (scaled)
// throws "<what> did not happen within N s", with the text of `hint()` when it gives one.
async function until(what, ms, check, { pollMs = 50, hint = () => null } = {}) {
  const limit = scaled(ms);
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) {
      const more = hint();
      throw new Missed(`${what} did not happen within ${Math.round(limit / 1000)} s${more ? ` (${more})` : ''}`);
    }
    await new Promise((r) => setTimeout(r, pollMs));
  }
}

// ------------------------------------------------------------------ processes

// A child in a process group of its own, so that stopping it ends everything it started.
function start(program, args, env, { keepOutput = false } = {}) {
  const child = spawn(program, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const p = { child, out: '', ended: null };
  const keep = (d) => {
    p.out += d;
    if (!keepOutput && p.out.length > 65536) p.out = p.out.slice(-32768);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  p.gone = new Promise((resolve) =>
    child.once('close', (status, signal) => {
      p.ended = { status, signal, error: p.error };
      resolve();
    }),
  );
  child.once('error', (e) => {
    p.error = e.message;
  });
  return p;
}

// The last lines of what a program wrote, enough for a sanitizer's report with its stack.
const TAIL_LINES = 40;

// Null while the program runs; once it has ended, the failure line with the tail of its
// output under it.
function endedEarly(p, name) {
  const e = p.ended;
  if (!e) return null;
  const line = `${name} ended (${e.error ?? (e.signal ? `signal ${e.signal}` : `status ${e.status}`)})`;
  const tail = p.out.split('\n').filter((l) => l.trim() !== '').slice(-TAIL_LINES);
  return tail.length ? `${line}; the last lines of its output:\n${tail.map((l) => `  | ${l}`).join('\n')}` : line;
}

// SIGTERM to the group, SIGKILL after `graceMs`; resolves once the child is gone.
async function stop(p, graceMs = 10000) {
  if (!p || p.ended) return;
  const signal = (s) => {
    try {
      process.kill(-p.child.pid, s);
    } catch {}
  };
  signal('SIGTERM');
  const timer = setTimeout(() => signal('SIGKILL'), scaled(graceMs));
  await p.gone;
  clearTimeout(timer);
  signal('SIGKILL');  // whatever of the group outlived its leader
}

// Processes still running from `folder` (by their executable or their command line).
function runningFrom(folders) {
  const left = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${name}/exe`);
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (folders.some((f) => exe.startsWith(f) || cmdline.includes(f))) left.push(Number(name));
    } catch {}
  }
  return left;
}

// ------------------------------------------------------------------ files served here

function serve(routes) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://demo.invalid');
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) {
      res.writeHead(404);
      return res.end();
    }
    try {
      const { type, body } = await route(req);
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(body);
    } catch (e) {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: e.message }));
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
const file = (p, type) => () => ({ type, body: fs.readFileSync(p) });
const readBody = (req) =>
  new Promise((resolve) => {
    let b = '';
    req.on('data', (d) => (b += d));
    req.on('end', () => resolve(b));
  });
const origin = (server) => `http://127.0.0.1:${server.address().port}`;

// ------------------------------------------------------------------ the run

const run = { closers: [], optDir: null, scratch: null };

async function setUp() {
  if (process.getuid() !== 0) throw new Missed('the page demo installs its application under /opt and needs root');
  if (!fs.existsSync(path.join(chromiumDir, 'chromium'))) throw new Missed(`${chromiumDir}/chromium is missing (Debian package chromium)`);

  // Leftovers of a run that was killed outright.
  for (const name of fs.readdirSync('/opt')) {
    const owner = name.startsWith(OPT_PREFIX) ? Number(name.slice(OPT_PREFIX.length).split('-')[0]) : NaN;
    if (!Number.isInteger(owner) || owner === process.pid) continue;
    let alive = true;
    try {
      process.kill(owner, 0);
    } catch {
      alive = false;
    }
    if (!alive) fs.rmSync(path.join('/opt', name), { recursive: true, force: true });
  }

  // The X server, stopped last; in a group of its own, so that the desktop and the application
  // keep their display until their own stop.
  const x = await startXvfb({ detached: true, deadlineMs: 30000 }).catch((e) => {
    throw new Missed(`no X server: ${e.message}`);
  });
  run.closers.push(() => x.kill());

  run.scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvella-page-demo-'));
  run.closers.push(() => fs.rmSync(run.scratch, { recursive: true, force: true }));
  const home = path.join(run.scratch, 'home');
  for (const sub of ['home', 'share/applications', 'config', 'cache', 'data']) fs.mkdirSync(path.join(run.scratch, sub), { recursive: true });
  const env = {
    ...sanitizerSettings,
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    USER: process.env.USER ?? 'root',
    LANG: process.env.LANG ?? 'C.UTF-8',
    XDG_DATA_HOME: path.join(run.scratch, 'share'),
    XDG_CONFIG_HOME: path.join(run.scratch, 'config'),
    XDG_CACHE_HOME: path.join(run.scratch, 'cache'),
    DISPLAY: x.display,
    NO_AT_BRIDGE: '1',
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];

  // 1. The service stand-in.
  const ca = await makeTestCa(path.join(run.scratch, 'ca'));
  const service = await startService({ cert: ca.serverCert, key: ca.serverKey });
  run.closers.push(() => service.close());
  const control = (route, body = {}) => service.controls.get(`POST /control/desktop/${route}`)(body);
  mark(`service stand-in on ${service.baseUrl} (device commands over ${service.secureBaseUrl})`);

  // 2. The demo page's own server, as a local web application has one.
  const app = await serve({
    'GET /': file(path.join(here, 'app.html'), 'text/html; charset=utf-8'),
    'GET /picture.svg': file(path.join(here, 'picture.svg'), 'image/svg+xml'),
  });
  run.closers.push(() => new Promise((r) => app.close(r)));
  const appUrl = `${origin(app)}/`;

  // 3. The application: Debian's Chromium under the catalog name, in a folder of its own under
  // /opt (a hard link, or a copy when /opt is on another file system; the files Chromium reads
  // beside its executable are linked), and a desktop entry for it.
  run.optDir = fs.mkdtempSync(path.join('/opt', `${OPT_PREFIX}${process.pid}-`));
  run.closers.push(() => fs.rmSync(run.optDir, { recursive: true, force: true }));
  fs.chmodSync(run.optDir, 0o755);
  const executable = path.join(run.optDir, APP_NAME);
  try {
    fs.linkSync(path.join(chromiumDir, 'chromium'), executable);
  } catch (e) {
    if (e.code !== 'EXDEV') throw e;
    fs.copyFileSync(path.join(chromiumDir, 'chromium'), executable);
    fs.chmodSync(executable, 0o755);
  }
  for (const name of fs.readdirSync(chromiumDir))
    if (name !== 'chromium') fs.symlinkSync(path.join(chromiumDir, name), path.join(run.optDir, name));
  fs.writeFileSync(
    path.join(run.scratch, 'share/applications/orvella-demo-page.desktop'),
    `[Desktop Entry]\nType=Application\nName=${APP_TITLE}\nExec=${executable} %U\n`,
  );
  mark(`application installed as ${executable}`);

  // 4. The application started as its user starts it: with a local DevTools port, on the page.
  const debugPort = await freePort();
  const appProcess = start(
    executable,
    [
      ...FLAGS.filter((f) => !f.startsWith('--headless')),
      `--remote-debugging-port=${debugPort}`,
      `--user-data-dir=${path.join(run.scratch, 'app-profile')}`,
      '--window-size=1000,720',
      '--window-position=0,0',
      '--password-store=basic',
      appUrl,
    ],
    // The application needs no session bus here; without one it wakes no portal services.
    { ...env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
  );
  run.closers.push(() => stop(appProcess));
  const appPage = await connectPage(debugPort, (t) => t.url.startsWith(appUrl), { deadlineMs: scaled(60000) }).catch((e) => {
    throw new Missed(`the application's page did not open within ${Math.round(scaled(60000) / 1000)} s (${e.message})`);
  });
  run.closers.push(() => appPage.close());
  await until('the demo page loading in the application', 20000, () =>
    appPage.evaluate('document.readyState === "complete" && !!document.getElementById("clock")').catch(() => false));
  mark(`application running (pid ${appProcess.child.pid}) on ${appUrl}, DevTools on 127.0.0.1:${debugPort}`);

  // 5. The desktop program, as a user starts it, on a session bus of the run's own (whose
  // daemon keeps the services it wakes for the program to itself, their chatter included).
  const bus = await startBus({ after: (f) => run.closers.push(f) });
  const desktop = start(desktopProgram, ['--server', service.baseUrl, '--data-dir', path.join(run.scratch, 'data')],
    { ...env, DBUS_SESSION_BUS_ADDRESS: bus, SSL_CERT_FILE: ca.caCert }, { keepOutput: true });
  run.closers.push(() => stop(desktop, 20000));
  // The first of the run's programs that ended before the stop.
  const programEnded = () => endedEarly(desktop, 'orvella-bridge-desktop') ?? endedEarly(appProcess, `the application (${APP_NAME})`);
  await until('the pairing code of orvella-bridge-desktop', 45000, () => {
    const ended = programEnded();
    if (ended) throw new Missed(ended);
    return /配对码：/.test(desktop.out);
  });
  mark(`orvella-bridge-desktop started (pid ${desktop.child.pid}), showing its pairing code`);

  // 6. Paired as the workspace pairs it: the service marks the device, then says so on the
  // device-command connection.
  const repliesTo = (state, requestId) =>
    state.connections.at(-1).replies.map((r) => JSON.parse(r.text)).filter((r) => r.requestId === requestId);
  const command = async (body, ms = 30000, sent = () => {}) => {
    const requestId = crypto.randomUUID();
    sent(requestId);
    await control('send', { json: { requestId, command: body } });
    const state = await control('wait', { requestId, timeoutMs: scaled(ms) });
    if (state.timedOut) throw new Missed(`the answer to "${body.type}" did not come within ${Math.round(scaled(ms) / 1000)} s`);
    return repliesTo(state, requestId)[0].result;
  };
  const connected = await control('wait', { connections: 1, timeoutMs: scaled(30000) });
  if (connected.timedOut) throw new Missed('the device-command connection did not open within 30 s');
  await control('pair');
  await command({ type: 'paired' });
  await until('the paired state in the desktop\'s event log', 15000, () => {
    try {
      return fs.readFileSync(path.join(run.scratch, 'data', 'bridge.log'), 'utf8').includes('"paired":true');
    } catch {
      return false;
    }
  });
  mark('paired through the device-command connection');

  // 7. The workspace's listing: the demo application, capturable as a page.
  const listed = await command({ type: 'discover', refresh: true }, 60000);
  const listing = (listed.messages ?? []).find((m) => m.type === 'stream-applications');
  const entry = listing?.applications.find((a) => a.title === APP_TITLE);
  if (!entry) throw new Missed(`the desktop's application list does not hold "${APP_TITLE}": ${JSON.stringify(listed).slice(0, 300)}`);
  if (!entry.dom) throw new Missed(`the desktop lists "${APP_TITLE}" but not as a page it can capture (the trust rule refused ${executable})`);
  mark(`listed: "${entry.title}" (${entry.id}), capturable as a page; ${listing.applications.length} applications in all`);

  // The viewer's server: its page and scripts, and the offer handed to the desktop.
  let current = null;  // the newest DOM connection {id}
  const viewer = await serve({
    'GET /': file(path.join(here, 'viewer.html'), 'text/html; charset=utf-8'),
    'GET /viewer.js': file(path.join(here, 'viewer.js'), 'text/javascript'),
    'GET /dom-channel.js': file(path.join(sourceDir, 'tests/rig/dom-channel.js'), 'text/javascript'),
    'GET /rrweb.js': file(path.join(rrwebDir, 'rrweb.umd.cjs'), 'text/javascript'),
    'GET /rrweb.css': file(path.join(rrwebDir, 'style.css'), 'text/css'),
    'POST /offer': async (req) => {
      const { id, key, sdp } = JSON.parse(await readBody(req));
      const offer = { id };
      current = offer;
      if (watch) note(`a viewer offers DOM connection ${id}`);
      const result = await command(
        { type: 'dom-offer', id, applicationId: entry.id, offer: sdp, key, iceServers: [] },
        60000,
        (requestId) => (offer.requestId = requestId),
      );
      return { type: 'application/json', body: JSON.stringify(result) };
    },
  });
  run.closers.push(() => {
    viewer.closeAllConnections?.();
    return new Promise((r) => viewer.close(r));
  });
  // dom-close is answered once the connection has ended; a connection that ended on a fault
  // would have sent a second, failing reply to its offer. Resolves with the time dom-close
  // was sent.
  const closeDom = async () => {
    if (!current) throw new Missed('no DOM connection to close');
    const closing = current;
    current = null;
    const sentAt = Date.now();
    const result = await command({ type: 'dom-close', id: closing.id, applicationId: entry.id }, 45000);
    if (result?.error) throw new Missed(`dom-close was answered with an error: ${result.error}`);
    const offerReplies = repliesTo(await control('wait', { timeoutMs: 0 }), closing.requestId);
    const failing = offerReplies.find((r) => r.result?.error);
    if (failing) throw new Missed(`the DOM connection ended on a fault: ${failing.result.error}`);
    return sentAt;
  };

  return { desktop, programEnded, appPage, appUrl, viewer, closeDom };
}

// Runs every closer, the last one pushed first; one that fails does not stop the others.
// Resolves with their failures.
async function tearDown() {
  const failures = [];
  for (const c of run.closers.reverse()) {
    try {
      await c();
    } catch (e) {
      failures.push(e.message ?? String(e));
    }
  }
  run.closers = [];
  return failures;
}

// The run's scratch folders (its temporary folder, its application's folder under /opt) still
// there after the stop.
const keptFolders = () => [run.scratch, run.optDir].filter((f) => f && fs.existsSync(f));

// The folders of the run: nothing may still run from them once it has stopped.
const leftovers = () => (run.optDir && run.scratch ? runningFrom([run.optDir, run.scratch]) : []);

// ------------------------------------------------------------------ headless

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
// The nearest-rank 95th percentile.
const p95 = (list) => [...list].sort((a, b) => a - b)[Math.max(0, Math.ceil(list.length * 0.95) - 1)];

async function headless() {
  say('Orvella page demo: orvella-bridge-desktop streams an application page as DOM to a viewer in headless Chromium');
  say('(everything on this machine)');
  const rig = await setUp();

  // The viewer's browser needs no session bus either.
  const browser = await launch({ env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' } });
  run.closers.push(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1060, height: 820 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // The viewer is a web workspace on another computer: the application's own server is out of
  // its reach, so its pictures come from the element snapshots alone.
  await page.route(`${new URL(rig.appUrl).origin}/**`, (route) => route.abort());
  await page.goto(`${origin(rig.viewer)}/`, { timeout: scaled(30000) });

  const look = () => page.evaluate(() => ({
    steps: window.demo.steps, events: window.demo.events, fullSnapshots: window.demo.fullSnapshots,
    packets: window.demo.packets, pictures: window.demo.pictures, drawn: window.demo.drawn,
    latencies: window.demo.latencies, states: window.demo.states, errors: window.demo.errors,
    focus: window.demo.focus, sent: window.demo.sent, closed: window.demo.closed, opened: window.demo.opened,
    connection: window.demo.connection,
  }));
  let seen = await look();
  const hint = () => seen.states.at(-1) ?? null;
  const viewerUntil = (what, ms, test) =>
    until(what, ms, async () => {
      const ended = rig.programEnded();
      if (ended) throw new Missed(ended);
      if (pageErrors.length) throw new Missed(`the viewer page failed: ${pageErrors[0]}`);
      seen = await look();
      if (seen.errors.length) throw new Missed(`the viewer: ${seen.errors[0]}`);
      const offline = seen.states.find((s) => s.startsWith('offline'));
      if (offline) throw new Missed(`the viewer was told "${offline}" before ${what}`);
      return test(seen);
    }, { pollMs: 25, hint });
  const has = (name) => (s) => s.steps.some((x) => x.name === name);

  await viewerUntil('the desktop\'s answer to the viewer\'s dom-offer', 60000, has('answer received'));
  await viewerUntil('the control channel\'s hello and ready', 30000, has('ready'));
  await viewerUntil('the application ready in DOM mode', 60000, has('application ready'));
  await viewerUntil('a full snapshot of the page', 30000, has('full snapshot'));
  await viewerUntil('the demo page\'s text in the replayed page', 30000, async (s) =>
    has('page rebuilt')(s) && (await page.evaluate(() => window.demo.text())).includes('This page is served on this machine'));
  await viewerUntil('the canvas and the image drawn from element snapshots', 30000, (s) => s.drawn >= 2);
  mark('the viewer shows the page rebuilt, with its snapshots drawn');

  // Input: a click into the field, a line of text, a click on the button.
  const centre = async (selector) => {
    const box = await page.evaluate((s) => window.demo.box(s), selector);
    if (!box) throw new Missed(`the replayed page has no ${selector}`);
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  const inApp = (expression) => rig.appPage.evaluate(expression).catch(() => null);
  await page.mouse.click(...(await centre('#field')));
  await viewerUntil('the field\'s focus reported back after the click', 20000, (s) => s.focus && s.focus.kind === 'control');
  await page.keyboard.type(LINE, { delay: 15 });
  await viewerUntil('the typed line in the application\'s field and in the replayed one', 30000, async () =>
    (await inApp('document.getElementById("field").value')) === LINE &&
    (await page.evaluate(() => window.demo.value('#field'))) === LINE);
  await page.mouse.click(...(await centre('#send')));
  const received = `Received: ${LINE}`;
  await viewerUntil('the button\'s answer in the application and in the replayed page', 30000, async () =>
    (await inApp('document.getElementById("received").textContent')) === received &&
    (await page.evaluate(() => window.demo.value('#received'))) === received);
  mark(`the viewer clicked into the field, typed "${LINE}" and clicked Send; both pages show it`);

  // The clock's changes, at least ten of them, for the latency.
  await viewerUntil('ten changes of the clock line in the replayed page', 40000, (s) => s.latencies.length >= 10);

  // The application's page over DevTools and the viewer's replayed page, side by side.
  const appShot = await rig.appPage.screenshot();
  const viewerShot = await page.locator('#stage').screenshot();
  fs.mkdirSync(outDir, { recursive: true });
  const png = path.join(outDir, 'orvella-demo-page.png');
  const sheet = await browser.newPage({ viewport: { width: 800, height: 600 }, deviceScaleFactor: 1 });
  await sheet.setContent(`<!doctype html><html><head><style>
    body { margin: 0; padding: 16px; background: #20232a; color: #eee; font: 15px sans-serif; display: flex; gap: 16px; width: max-content; }
    figure { margin: 0; } figcaption { margin: 0 0 8px; } img { display: block; border: 1px solid #555; }
  </style></head><body>
  <figure><figcaption>The application: Chromium as "${APP_NAME}" (a screenshot over DevTools)</figcaption>
    <img src="data:image/png;base64,${appShot.toString('base64')}"></figure>
  <figure><figcaption>The viewer: rrweb's replay of the recording, with the element snapshots</figcaption>
    <img src="data:image/png;base64,${viewerShot.toString('base64')}"></figure>
  </body></html>`);
  await sheet.screenshot({ path: png, fullPage: true });
  await sheet.close();
  const size = fs.statSync(png).size;
  if (size < 20000) throw new Missed(`the saved picture is suspiciously small (${size} bytes)`);
  mark(`picture saved: ${png}`);

  // Closing: the desktop ends the connection, which the viewer sees as its channel closing
  // within CLOSE_MS of dom-close, and the capture, whose teardown takes the recorder out of
  // the application's page.
  const closeSent = await rig.closeDom();
  seen = await until('the viewer\'s channel closing after dom-close', CLOSE_MS, async () => {
    const s = await look();
    return s.steps.some((x) => x.name === 'channel closed') && s;
  }, { pollMs: 25 });
  const closedAfter = seen.steps.find((x) => x.name === 'channel closed').at - closeSent;
  if (closedAfter > scaled(CLOSE_MS))
    throw new Missed(`the viewer's channel closed ${seconds(closedAfter)} after dom-close (at most ${seconds(scaled(CLOSE_MS))})`);
  await until('the recorder\'s removal from the application\'s page after dom-close', 30000, async () =>
    (await inApp('typeof window.__ovStream')) === 'undefined');
  mark(`DOM connection closed (dom-close answered with no fault, the viewer's channel closed ${seconds(Math.max(0, closedAfter))} after it, the recorder gone from the application's page)`);

  // The figures.
  const offered = seen.steps.find((s) => s.name === 'offer made').at;
  say('');
  say('  The opening, from the viewer\'s offer:');
  for (const s of seen.steps.filter((x) => x.at >= offered && x.name !== 'channel closed'))
    say(`    ${('+' + seconds(s.at - offered)).padStart(9)}  ${s.name}`);
  say(`  recorder events   ${seen.events} (${seen.fullSnapshots} full snapshot${seen.fullSnapshots === 1 ? '' : 's'})`);
  say(`  media packets     ${seen.packets} (${seen.pictures} pictures, ${seen.drawn} drawn at the end)`);
  say(`  page to viewer    median ${median(seen.latencies)} ms, p95 ${p95(seen.latencies)} ms over ${seen.latencies.length} changes of the clock line`);
  say(`  typed text        arrived: "${LINE}" in the application's field and in the replayed one (${seen.sent} inputs sent)`);
  say(`  picture           ${png}`);
  say('');
}

// ------------------------------------------------------------------ watch

async function watchMode() {
  say('Orvella page demo (--watch): orvella-bridge-desktop streams an application page to the viewer page below');
  const rig = await setUp();
  say('');
  say(`  Open ${origin(rig.viewer)}/ in a browser on this machine to watch.`);
  say('  Click and type in the page; your pointer and keys go to the application. Press Ctrl+C to stop.');
  say('');
  // Ctrl+C reaches the terminal's group: this process and the desktop's session bus, not the
  // desktop, the application or the X server (groups of their own), which the stop below ends
  // in order. A desktop that ends before the signal is a failure.
  const signalled = await new Promise((resolve) => {
    process.once('SIGINT', () => resolve(true));
    process.once('SIGTERM', () => resolve(true));
    rig.desktop.gone.then(() => resolve(false));
  });
  if (!signalled) throw new Missed(rig.programEnded());
  note('stopping');
}

// ------------------------------------------------------------------ main

let failure = null;
try {
  if (watch) await watchMode();
  else await headless();
} catch (e) {
  failure = e instanceof Missed ? e.message : `unexpected failure: ${e.stack ?? e}`;
}
const stopFailures = await tearDown();
const left = leftovers();
if (!failure && left.length) failure = `processes ${left.join(', ')} were still running after the stop`;
for (const pid of left) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {}
}
const kept = keptFolders();
if (kept.length) {
  const why = stopFailures.length ? ` (${stopFailures.join('; ')})` : '';
  process.stderr.write(`demo: the scratch folder${kept.length === 1 ? '' : 's'} ${kept.join(' and ')} could not be removed${why}\n`);
  if (!failure) failure = 'the stop left its scratch folders behind';
}
if (failure) {
  process.stderr.write(`demo failed: ${failure}\n`);
  process.exit(1);
}
if (!watch) say('Stopped everything it started (nothing left running, scratch folders removed). Demo finished cleanly.');
process.exit(0);
