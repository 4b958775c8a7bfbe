// The command line's refusals and the link printing mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { run, sandbox } from './helpers.mjs';

const usage = "\n\nUsage: tandry-host [OPTIONS]\n\nFor more information, try '--help'.\n";

test('refusals end with their statuses and texts', async (t) => {
  const box = await sandbox(t);
  fs.writeFileSync(path.join(box.home, 'broken.toml'), '[capture\n');
  const cases = [
    [['--bogus'], 2, "error: unexpected argument '--bogus' found" + usage],
    [['--json', '--json'], 2, "error: the argument '--json' cannot be used multiple times" + usage],
    [['--timeout', 'x'], 2, "error: invalid value 'x' for '--timeout <TIMEOUT>': invalid digit found in string" + usage],
    [['--accessibility-status', '--print-link'], 2, "error: the argument '--accessibility-status' cannot be used with '--print-link'" + usage],
    [['--accessibility-status', '-c', 'broken.toml'], 1, 'Error: Accessibility permission checks are only supported on macOS\n'],
    [['--request-accessibility'], 1, 'Error: Accessibility permission checks are only supported on macOS\n'],
    [['--list-apps', '--print-link', '--mode', 'x'], 1, '--list-apps cannot be combined with --print-link\n'],
    [['--list-apps', '--app='], 1, '--list-apps cannot be combined with --mode or --app\n'],
    [['-c', box.home], 1, 'Error: Is a directory (os error 21)\n'],
    [['--print-link', '--user', '.alice'], 1, 'Invalid --user value: .alice\n'],
    [['--print-link', '--mode', 'app'], 1, '--mode app requires --app <application_keyword>\n'],
    [['--print-link', '--mode', ' window '], 1, "Invalid --mode value: window (expected 'screen' or 'app')\n"],
    [['--print-link', '--app', '  '], 1, '--app value cannot be empty\n'],
  ];
  for (const [args, status, stderr] of cases) {
    const r = await run(args, { env: box.env(), cwd: box.home });
    assert.equal(r.status, status, args.join(' '));
    assert.equal(r.stderr, stderr, args.join(' '));
    assert.equal(r.stdout, '', args.join(' '));
  }
  const broken = await run(['-c', 'broken.toml'], { env: box.env(), cwd: box.home });
  assert.equal(broken.status, 1);
  assert.ok(broken.stderr.startsWith('Error: TOML parse error at line 1, column 9\n'), broken.stderr);
  assert.equal(broken.stdout, '');
  const version = await run(['--version'], { env: box.env() });
  assert.deepEqual([version.status, version.stdout], [0, 'tandry-host 0.4.7\n']);
  assert.equal(box.requests().length, 0);
});

function record(instanceId, extra = {}) {
  return {
    instanceId,
    device: 'dev 1',
    password: 'pw',
    url: 'https://web.test/base/#/remote?connect=1&device=dev%201&password=pw',
    updatedAt: '2025-03-01T08:15:30+00:00',
    ...extra,
  };
}

test('link printing: modes, output file and the waiting outcomes', async (t) => {
  const box = await sandbox(t);
  const file = path.join(box.stateDir, 'connection.json');
  const write = (r) => {
    fs.mkdirSync(box.stateDir, { recursive: true });
    fs.writeFileSync(file, JSON.stringify(r, null, 2));
  };
  const link = (args, extra = {}) => run(['-c', box.config, '--print-link', ...args], { env: box.env(extra) });

  write(record('personal_alice'));
  let r = await link(['--personal-device']);
  assert.deepEqual([r.status, r.stdout, r.stderr], [0, record('').url + '\n', '']);

  r = await link(['--personal-device', '--mode', 'SCREEN', '--json']);
  assert.equal(r.status, 0);
  const screen = 'https://web.test/base/#/remote?connect=1&device=dev%201&password=pw&mode=screen';
  assert.equal(
    r.stdout,
    JSON.stringify({ ...record('personal_alice', { url: screen, screenUrl: screen }) }, ['instanceId', 'device', 'password', 'url', 'screenUrl', 'updatedAt'], 2) + '\n',
  );

  const out = path.join(box.home, 'new/folders/link.txt');
  r = await link(['--personal-device', '--app', ' Notepad ', '--output', out]);
  assert.deepEqual([r.status, r.stdout], [0, '']);
  assert.equal(fs.readFileSync(out, 'utf8'), 'https://web.test/base/#/remote?connect=1&device=dev%201&password=pw&mode=app&app=Notepad\n');
  assert.equal(fs.statSync(out).mode & 0o777, 0o600);
  r = await link(['--personal-device', '--output', box.home]);
  assert.deepEqual([r.status, r.stdout, r.stderr], [1, '', '']);

  // Another identity's complete record during the whole wait: 3. Nothing usable: 2.
  r = await link(['--personal-device', '--timeout', '1'], { USER: 'bob' });
  assert.equal(r.status, 3);
  write(record('personal_alice', { device: '' }));
  r = await link(['--personal-device', '--timeout', '0']);
  assert.equal(r.status, 2);
  fs.rmSync(file);
  r = await link(['--personal-device', '--timeout', '0']);
  assert.equal(r.status, 2);
  // No identity: 1 on a personal device, 4 with cloud isolation (the metadata endpoint answers 404).
  r = await link(['--personal-device'], { USER: undefined });
  assert.deepEqual([r.status, r.stderr], [1, '']);
  r = await link([]);
  assert.deepEqual([r.status, r.stderr], [4, '']);
  assert.deepEqual(box.metadata.requests, ['/latest/meta-data/instance-id']);
  // Isolation off: any complete record is accepted.
  box.writeConfig('cloud_instance_isolation = false\n');
  write(record('someone-else'));
  r = await link([]);
  assert.deepEqual([r.status, r.stdout], [0, record('').url + '\n']);
  // --user reads that account's home folder; this one has no record.
  r = await link(['--user', 'nobody', '--timeout', '0']);
  assert.equal(r.status, 2);
  assert.equal(box.requests().length, 0);
});

test('link printing waits for a record written later', async (t) => {
  const box = await sandbox(t);
  const started = Date.now();
  setTimeout(() => {
    fs.mkdirSync(box.stateDir, { recursive: true });
    fs.writeFileSync(path.join(box.stateDir, 'connection.json'), JSON.stringify(record('personal_alice')));
  }, 1500);
  const r = await run(['-c', box.config, '--print-link', '--personal-device', '--exit-on-stdin-close'], {
    env: box.env(),
  });
  const took = Date.now() - started;
  assert.equal(r.status, 0);
  assert.equal(r.stdout, record('').url + '\n');
  assert.ok(took >= 1500, `printed after ${took} ms`);
});

test('link printing asks the metadata endpoint once with a zero timeout', async (t) => {
  const box = await sandbox(t);
  box.metadata.answers.push({ status: 200, body: '' }, { status: 200, body: 'i-late' });
  const r = await run(['-c', box.config, '--print-link', '--timeout', '0'], { env: box.env() });
  assert.equal(r.status, 4);
  assert.equal(box.metadata.requests.length, 1);
});
