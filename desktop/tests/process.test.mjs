// The real orvella-bridge-desktop as a process: command line, settings and event
// log, pairing against the service stand-in (HTTPS with the test CA), a second
// instance on the same session bus, and quitting with a running bridge.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startService } from '../../tests/service/server.mjs';
import { makeTestCa } from '../../tests/rig/tls.mjs';
import { finished, launch, noDisplay, reachableCopy, scaled, startBus, until } from './harness.mjs';

const SKIP = { skip: noDisplay };

async function sandbox(t, { service = true } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-process-'));
  const box = { home, data: path.join(home, 'data') };
  box.bus = await startBus(t);
  if (service) {
    const ca = await makeTestCa(path.join(home, 'ca'));
    box.ca = ca;
    box.service = await startService({ cert: ca.serverCert, key: ca.serverKey });
    box.server = box.service.baseUrl;
    box.control = (route, body = {}) => box.service.controls.get(`POST /control/desktop/${route}`)(body);
  }
  t.after(async () => {
    await box.service?.close();
    fs.rmSync(home, { recursive: true, force: true });
  });
  box.env = (extra = {}) => {
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'share'),
      DBUS_SESSION_BUS_ADDRESS: box.bus,
      DISPLAY: process.env.DISPLAY,
      NO_AT_BRIDGE: '1',
      SSL_CERT_FILE: box.ca?.caCert,
      ...extra,
    };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    return env;
  };
  box.log = () => fs.readFileSync(path.join(box.data, 'bridge.log'), 'utf8');
  box.logLines = () => box.log().split('\n').filter(Boolean).map((l) => l.replace(/"timeMs":\d+/, '"timeMs":0'));
  return box;
}

test('version, usage errors and a refused address', SKIP, async (t) => {
  const box = await sandbox(t, { service: false });
  let r = await finished(launch(['--version'], box.env()));
  assert.equal(r.status, 0);
  assert.equal(r.stdout, 'orvella-bridge-desktop 0.1.10\n');

  r = await finished(launch([], box.env({ AUTOSTART: '1' })));
  assert.equal(r.status, 2);
  assert.match(r.stderr, /Usage: orvella-bridge-desktop \[OPTIONS\]/);

  r = await finished(launch(['--data-dir', box.data, '--server', 'http://example.com'], box.env()));
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /请使用 HTTPS OV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数/);
  assert.equal(fs.existsSync(path.join(box.data, 'bridge.log')), false);
});

test('pairs with the service, answers device commands, refuses a second instance and quits after the bridge', SKIP, async (t) => {
  const box = await sandbox(t);
  fs.chmodSync(box.home, 0o755);
  const p = launch(['--data-dir', box.data, '--server', `${box.server}/`], box.env());
  t.after(() => p.child.kill('SIGKILL'));
  await until('the pairing code', () => /配对码：/.test(p.stdout));
  assert.equal(fs.readFileSync(path.join(box.data, 'desktop-preferences-production.json'), 'utf8'), `{"server":"${box.server}"}`);
  // A given data folder is the program's, the folder it lies in is not.
  assert.equal(fs.statSync(box.data).mode & 0o777, 0o700);
  assert.equal(fs.statSync(box.home).mode & 0o777, 0o755);
  const lines = box.logLines();
  assert.equal(lines[0], `{"event":"application-start","server":"${box.server}","timeMs":0,"version":"0.1.10"}`);
  assert.equal(
    lines[1],
    `{"connectionId":null,"error":null,"event":"bridge-status","paired":false,"server":"${box.server}","service":"starting","timeMs":0}`,
  );
  const code = p.stdout.match(/配对码：([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})/).slice(1).join('');
  assert.equal(box.log().includes(code), false, 'the pairing code stays out of the log');

  // The device-command connection comes up and answers a request.
  let state = await box.control('wait', { connections: 1, timeoutMs: scaled(15000) });
  assert.equal(state.timedOut, false);
  const requestId = '00000000-0000-4000-8000-000000000001';
  await box.control('send', { json: { requestId, command: { type: 'paired' } } });
  state = await box.control('wait', { requestId, timeoutMs: scaled(15000) });
  assert.equal(state.timedOut, false);
  await until('online and paired', () => box.logLines().some((l) => l.includes('"paired":true') && l.includes('"service":"online"')));

  // A second launch on the same bus hands over to the first and ends at once.
  const before = box.log();
  const second = await finished(launch(['--data-dir', box.data], box.env()));
  assert.equal(second.status, 0, second.stderr);
  assert.equal(box.log().startsWith(before), true);
  assert.equal(box.log().split('\n').filter((l) => l.includes('application-start')).length, 1);

  // Quit: the exit waits for the agent, whose last status line says stopped.
  p.child.kill('SIGTERM');
  const r = await finished(p);
  assert.equal(r.status, 0, r.stderr);
  const last = box.logLines().at(-1);
  assert.match(last, /"event":"bridge-status"/);
  assert.match(last, /"service":"stopped"/);
  assert.match(last, /"paired":true/);
});

test('a full log is rotated at start and an unconfigured start runs no bridge', SKIP, async (t) => {
  const box = await sandbox(t, { service: false });
  fs.mkdirSync(box.data, { recursive: true });
  const full = 'x'.repeat(1048575) + '\n';
  fs.writeFileSync(path.join(box.data, 'bridge.log'), full);
  const p = launch(['--data-dir', box.data, '--autostart'], box.env());
  t.after(() => p.child.kill('SIGKILL'));
  await until('the start line', () => box.log().includes('application-start'));
  assert.equal(fs.readFileSync(path.join(box.data, 'bridge.previous.log'), 'utf8'), full);
  assert.deepEqual(box.logLines(), ['{"event":"application-start","server":"https://orvella.app","timeMs":0,"version":"0.1.10"}']);
  p.child.kill('SIGTERM');
  const r = await finished(p);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.existsSync(path.join(box.data, 'identity')), false);
});

test('a corrupt settings file is kept aside and the program still starts', SKIP, async (t) => {
  const box = await sandbox(t, { service: false });
  fs.mkdirSync(box.data, { recursive: true });
  const settings = path.join(box.data, 'desktop-preferences-production.json');
  fs.writeFileSync(settings, '');
  const p = launch(['--data-dir', box.data], box.env());
  t.after(() => p.child.kill('SIGKILL'));
  await until('the fault line', () => box.log().includes('startup-failed'));
  assert.equal(fs.readFileSync(settings + '.bad', 'utf8'), '');
  assert.equal(fs.existsSync(settings), false);
  assert.match(box.logLines()[1], /^\{"error":"桌面应用设置文件无效：.*","event":"startup-failed","timeMs":0\}$/);
  p.child.kill('SIGTERM');
  const r = await finished(p);
  assert.equal(r.status, 0);
  assert.match(r.stderr, /桌面应用设置文件无效/);
});

// An ordinary user's machine: a folder of the test's own that every user can enter, with the
// service stand-in, the program copied there, a home as Debian makes one (open to every local
// user) and a session bus run as that user. `own` makes folders of the user's, 0755; `start`
// launches the program as the user.
async function ordinaryUser(t) {
  const user = { uid: 65534, gid: 65534 };
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-user-'));
  fs.chmodSync(root, 0o755);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const ca = await makeTestCa(path.join(root, 'ca'));
  const service = await startService({ cert: ca.serverCert, key: ca.serverKey });
  t.after(() => service.close());
  const copy = reachableCopy(path.join(root, 'bin'));
  const own = (...dirs) => {
    for (const dir of dirs) {
      fs.mkdirSync(dir, { recursive: true });
      fs.chownSync(dir, user.uid, user.gid);
      fs.chmodSync(dir, 0o755);
    }
  };
  const home = path.join(root, 'home');
  own(home);
  const env = {
    ...copy.env,
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: process.env.DISPLAY,
    NO_AT_BRIDGE: '1',
    SSL_CERT_FILE: ca.caCert,
  };
  env.DBUS_SESSION_BUS_ADDRESS = await startBus(t, { ...user, cwd: home, env: { PATH: process.env.PATH, HOME: home } });
  // `owner`: the test whose end kills the program at the latest (a program left running
  // would take the next start of the same bus as a second instance).
  const start = (args, { cwd = home, extra = {}, owner = t } = {}) => {
    const p = launch(args, { ...env, ...extra }, copy.program, { ...user, cwd });
    owner.after(async () => {
      p.child.kill('SIGKILL');
      await p.done;
    });
    return p;
  };
  const paired = (p) => until('the pairing code', () => /配对码：/.test(p.stdout)).catch((e) => {
    throw new Error(`${e.message}\nstderr: ${p.stderr}`);
  });
  const seen = (paths) => Object.fromEntries(paths.map((f) => {
    const st = fs.lstatSync(f);
    return [path.relative(home, f) || '~', [st.mode & 0o777, st.uid]];
  }));
  return { user, home, service, own, start, paired, seen, mine: (mode) => [mode, user.uid] };
}

test("run as an ordinary user with the default folders, the program's own folders are that user's only", SKIP, async (t) => {
  const { home, service, own, start, paired, seen, mine } = await ordinaryUser(t);

  // A home with its XDG folders, and the product's data folder as an earlier version left it.
  const local = path.join(home, '.local');
  const share = path.join(local, 'share');
  const config = path.join(home, '.config');
  const product = path.join(share, 'Orvella');
  own(local, share, config, product);

  const p = start(['--server', `${service.baseUrl}/`]);
  await paired(p);

  const data = path.join(product, 'bridge');
  const settings = path.join(config, 'app.orvella.bridge');
  assert.deepEqual(seen([product, data, path.join(data, 'identity'), settings]), {
    '.local/share/Orvella': mine(0o700),
    '.local/share/Orvella/bridge': mine(0o700),
    '.local/share/Orvella/bridge/identity': mine(0o700),
    '.config/app.orvella.bridge': mine(0o700),
  });
  assert.deepEqual(seen([path.join(data, 'bridge.log'), path.join(data, 'identity', 'device.json'),
                         path.join(settings, 'preferences-production.json')]), {
    '.local/share/Orvella/bridge/bridge.log': mine(0o600),
    '.local/share/Orvella/bridge/identity/device.json': mine(0o600),
    '.config/app.orvella.bridge/preferences-production.json': mine(0o600),
  });
  // The home and the XDG base folders are left as they were.
  assert.deepEqual(seen([home, local, share, config]), {
    '~': mine(0o755),
    '.local': mine(0o755),
    '.local/share': mine(0o755),
    '.config': mine(0o755),
  });

  p.child.kill('SIGTERM');
  const r = await finished(p);
  assert.equal(r.status, 0, r.stderr);
});

test('a data folder the user names: relative ones are read against the working folder, an existing one keeps its mode', SKIP, async (t) => {
  const { home, service, own, start, paired, seen, mine } = await ordinaryUser(t);
  const server = ['--server', `${service.baseUrl}/`];
  const work = path.join(home, 'work');
  const fresh = path.join(home, 'fresh');
  const full = path.join(home, 'full');
  own(work, fresh, full);
  fs.mkdirSync(path.join(full, 'bridge.log'));  // no line can be written
  const rows = [
    { name: '--data-dir .', args: ['--data-dir', '.'], cwd: work, data: work, mode: 0o755 },
    { name: 'DATA_DIR=new/data, missing', extra: { DATA_DIR: 'new/data' }, cwd: fresh, data: path.join(fresh, 'new', 'data'), mode: 0o700 },
    { name: '--data-dir $HOME', args: ['--data-dir', home], data: home, mode: 0o755 },
    { name: 'an event log that cannot be written', args: ['--data-dir', full], data: full, mode: 0o755, unlogged: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async (owner) => {
      const p = start([...(row.args ?? []), ...server], { cwd: row.cwd, extra: row.extra, owner });
      await paired(p);
      const settings = path.join(row.data, 'desktop-preferences-production.json');
      assert.equal(fs.readFileSync(settings, 'utf8'), `{"server":"${service.baseUrl}"}`);
      const files = [settings, path.join(row.data, 'identity', 'device.json')];
      if (!row.unlogged) {
        files.push(path.join(row.data, 'bridge.log'));
        assert.match(fs.readFileSync(path.join(row.data, 'bridge.log'), 'utf8'), /"event":"application-start"/);
      }
      const expected = { [path.relative(home, row.data) || '~']: mine(row.mode), [path.relative(home, path.join(row.data, 'identity'))]: mine(0o700) };
      for (const f of files) expected[path.relative(home, f)] = mine(0o600);
      assert.deepEqual(seen([row.data, path.join(row.data, 'identity'), ...files]), expected);
      p.child.kill('SIGTERM');
      const r = await finished(p);
      assert.equal(r.status, 0, r.stderr);
      // Said once for the whole run, though every line of it was lost.
      const said = r.stderr.match(/event log line not written/g) ?? [];
      assert.equal(said.length, row.unlogged ? 1 : 0, r.stderr);
    });
  }
  assert.deepEqual(seen([home]), { '~': mine(0o755) });
});
