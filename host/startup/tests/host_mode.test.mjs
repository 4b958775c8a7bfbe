// Host mode against the service stand-in: credentials, state files, banner.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { bannerDone, decodeQr, run, sandbox } from './helpers.mjs';

const created = (uuid, password, extra = {}) => ({
  status: 200,
  body: { code: 200, message: 'success', data: { uuid, password }, ...extra },
});

function stateBytes(uuid, password, id) {
  return `{\n  "deskUserUuid": "${uuid}",\n  "deskUserPassword": "${password}",\n  "deskUserInstanceId": "${id}"\n}`;
}

function startHost(box, args = [], env = {}) {
  return run(['-c', box.config, ...args], { env: box.env(env), until: bannerDone });
}

test('first start creates credentials, writes both files and prints the banner with a QR code', async (t) => {
  const box = await sandbox(t);
  box.service.script('POST', '/desk_user/create', [created('u-1', 'p 1&')]);
  const r = await startHost(box, ['--personal-device']);
  assert.ok(r.stopped, r.stderr);
  assert.deepEqual(box.requests().map((q) => `${q.method} ${q.path}`), ['POST /desk_user/create']);
  assert.equal(box.requests()[0].body, '');
  assert.equal(box.requests()[0].headers['user-agent'], undefined);
  assert.equal(box.metadata.requests.length, 0);

  const statePath = path.join(box.stateDir, 'host-state.json');
  assert.equal(fs.readFileSync(statePath, 'utf8'), stateBytes('u-1', 'p 1&', 'personal_alice'));
  assert.equal(fs.statSync(statePath).mode & 0o777, 0o600);
  assert.equal(fs.statSync(box.stateDir).mode & 0o777, 0o700);
  const connText = fs.readFileSync(path.join(box.stateDir, 'connection.json'), 'utf8');
  const conn = JSON.parse(connText);
  const url = `${box.invite}/#/remote?connect=1&device=u-1&password=p%201%26`;
  assert.deepEqual(Object.keys(conn), ['instanceId', 'device', 'password', 'url', 'screenUrl', 'updatedAt']);
  assert.equal(conn.url, url);
  assert.equal(conn.screenUrl, url + '&mode=screen');
  assert.match(conn.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  assert.equal(
    connText,
    `{\n  "instanceId": "personal_alice",\n  "device": "u-1",\n  "password": "p 1&",\n  "url": "${url}",\n` +
      `  "screenUrl": "${url}&mode=screen",\n  "updatedAt": "${conn.updatedAt}"\n}`,
  );

  // Logging comes first (one start-up line), then the banner.
  const lines = r.stdout.split('\n');
  assert.match(lines[0], /INFO|info/);
  assert.match(lines[0], /tandry_host: .* version=0\.4\.7$/);
  const b = lines.indexOf('='.repeat(64));
  assert.deepEqual(lines.slice(b + 2, b + 9), [
    '='.repeat(64),
    '  Device Code : u-1',
    '  Password    : p 1&',
    '  Instance ID : personal_alice',
    `  Invite URL  : ${url}`,
    `  Screen URL  : ${url}&mode=screen`,
    '-'.repeat(64),
  ]);
  const qrStart = b + 9;
  const qrEnd = lines.indexOf('-'.repeat(64), qrStart);
  assert.equal(decodeQr(lines.slice(qrStart, qrEnd), box.home), url);
});

test('a second start logs in with the saved credentials and rewrites both files', async (t) => {
  const box = await sandbox(t);
  box.service.script('POST', '/desk_user/create', [created('u-2', 'pw2')]);
  await startHost(box, ['--personal-device']);
  const first = JSON.parse(fs.readFileSync(path.join(box.stateDir, 'connection.json'), 'utf8'));
  box.service.requests.length = 0;
  const r = await startHost(box, ['--personal-device']);
  assert.ok(r.stopped, r.stderr);
  const reqs = box.requests();
  assert.deepEqual(reqs.map((q) => q.path), ['/desk_user/login']);
  assert.equal(reqs[0].body, '{"uuid":"u-2","password":"pw2"}');
  assert.equal(reqs[0].headers['content-type'], 'application/json');
  assert.equal(fs.readFileSync(path.join(box.stateDir, 'host-state.json'), 'utf8'), stateBytes('u-2', 'pw2', 'personal_alice'));
  const second = JSON.parse(fs.readFileSync(path.join(box.stateDir, 'connection.json'), 'utf8'));
  assert.equal(second.device, first.device);
  assert.ok(second.updatedAt >= first.updatedAt);
});

test('reset, identity change and the cloud identity lead to a new creation', async (t) => {
  const box = await sandbox(t);
  fs.mkdirSync(box.stateDir, { mode: 0o700 });
  const statePath = path.join(box.stateDir, 'host-state.json');
  fs.writeFileSync(statePath, stateBytes('old', 'oldpw', 'i-1_alice'));

  box.service.script('POST', '/desk_user/create', [created('u-3', 'pw3'), created('u-4', 'pw4')]);
  let r = await startHost(box, ['--reset-credentials'], { QV_TANDRY_INSTANCE_ID: '  i-1 ' });
  assert.ok(r.stopped, r.stderr);
  assert.deepEqual(box.requests().map((q) => q.path), ['/desk_user/create']);
  assert.equal(fs.readFileSync(statePath, 'utf8'), stateBytes('u-3', 'pw3', 'i-1_alice'));
  assert.equal(box.metadata.requests.length, 0);

  // The instance id now comes from the metadata endpoint, after one empty answer.
  box.service.requests.length = 0;
  box.metadata.answers.push({ status: 200, body: '' }, { status: 200, body: 'i-xyz\n' });
  r = await startHost(box);
  assert.ok(r.stopped, r.stderr);
  assert.deepEqual(box.metadata.requests, ['/latest/meta-data/instance-id', '/latest/meta-data/instance-id']);
  assert.match(
    r.stdout,
    /tandry_host::identity: Cloud instance or OS user identity changed; discarding cached device credentials cached_id=i-1_alice current_id=i-xyz_alice/,
  );
  assert.deepEqual(box.requests().map((q) => q.path), ['/desk_user/create']);
  assert.equal(fs.readFileSync(statePath, 'utf8'), stateBytes('u-4', 'pw4', 'i-xyz_alice'));
});

test('refusals of the credential steps', async (t) => {
  const box = await sandbox(t);
  const statePath = path.join(box.stateDir, 'host-state.json');
  const conn = path.join(box.stateDir, 'connection.json');
  const cases = [
    {
      name: 'empty saved password',
      state: stateBytes('u', '', 'personal_alice'),
      stderr: 'Error: Invalid saved Tandry credentials; explicit reset required\n',
      requests: [],
    },
    {
      name: 'login refused',
      state: stateBytes('u', 'p', 'personal_alice'),
      script: ['/desk_user/login', { status: 401, body: 'no' }],
      stderr: `Error: HTTP status client error (401 Unauthorized) for url (${box.service.baseUrl}/desk_user/login)\n`,
      requests: ['/desk_user/login'],
    },
    {
      name: 'login answered with a redirect',
      state: stateBytes('u', 'p', 'personal_alice'),
      script: ['/desk_user/login', { status: 302, body: '' }],
      stderr: `Error: unexpected HTTP status (302 Found) for url (${box.service.baseUrl}/desk_user/login)\n`,
      requests: ['/desk_user/login'],
    },
    {
      name: 'creation code 0',
      script: ['/desk_user/create', { status: 200, body: { code: 0, message: '忙', data: { uuid: 'x', password: 'y' } } }],
      stderr: 'Error: 创建设备凭证失败: 忙\n',
      requests: ['/desk_user/create'],
    },
    {
      name: 'creation without a password',
      script: ['/desk_user/create', created('u', '', { message: 'empty' })],
      stderr: 'Error: 创建设备凭证失败: empty\n',
      requests: ['/desk_user/create'],
    },
    {
      name: 'creation with null data',
      script: ['/desk_user/create', { status: 200, body: { code: 500, message: 'bad', data: null } }],
      stderrStart: 'Error: error decoding response body\n\nCaused by:\n    ',
      requests: ['/desk_user/create'],
    },
    {
      name: 'creation failing with 503',
      script: ['/desk_user/create', { status: 503, body: 'busy' }],
      stderr: `Error: HTTP status server error (503 Service Unavailable) for url (${box.service.baseUrl}/desk_user/create)\n`,
      requests: ['/desk_user/create'],
    },
  ];
  for (const c of cases) {
    fs.rmSync(box.stateDir, { recursive: true, force: true });
    if (c.state) {
      fs.mkdirSync(box.stateDir, { mode: 0o700 });
      fs.writeFileSync(statePath, c.state);
      fs.writeFileSync(conn, 'old record');
    }
    box.service.requests.length = 0;
    if (c.script) box.service.script('POST', c.script[0], [c.script[1]]);
    const r = await run(['-c', box.config, '--personal-device'], { env: box.env() });
    assert.equal(r.status, 1, c.name);
    if (c.stderr) assert.equal(r.stderr, c.stderr, c.name);
    else assert.ok(r.stderr.startsWith(c.stderrStart), `${c.name}: ${r.stderr}`);
    assert.deepEqual(box.requests().map((q) => q.path), c.requests, c.name);
    if (c.state) {
      assert.equal(fs.readFileSync(statePath, 'utf8'), c.state, c.name);
      assert.equal(fs.readFileSync(conn, 'utf8'), 'old record', c.name);
    } else {
      assert.equal(fs.existsSync(statePath), false, c.name);
    }
  }
});

test('a connection closed without an answer is a transport failure', async (t) => {
  const box = await sandbox(t);
  // The stand-in closes without answering: a transport failure, reported with its cause.
  box.service.script('POST', '/desk_user/create', [{ destroy: true }]);
  const r = await run(['-c', box.config, '--personal-device'], { env: box.env() });
  assert.equal(r.status, 1);
  assert.ok(r.stderr.startsWith(`Error: error sending request for url (${box.service.baseUrl}/desk_user/create)\n\nCaused by:\n`), r.stderr);
});

test('identity, paths and the start-up switches', async (t) => {
  const box = await sandbox(t);
  // No user on a personal device.
  let r = await run(['-c', box.config, '--personal-device'], { env: box.env({ USER: undefined, USERNAME: '  ' }) });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'Error: Cannot create a connection record without a host identity\n');
  assert.equal(box.requests().length, 0);

  // Isolation off: empty identity, written as such; a base URL ending in "//"; state under new folders.
  box.writeConfig(
    `cloud_instance_isolation = false\nstate_file = "~/deep/er/state.json"\n` +
      `[signaling]\napi_base_url = "${box.service.baseUrl}//"\n`,
  );
  box.service.script('POST', '/desk_user/create', [created('u-9', 'pw9')]);
  r = await run(['-c', box.config], {
    env: box.env({ QV_TANDRY_API_BASE_URL: '  ', TANDRY_LOG: 'tandry_host=nonsense', NO_COLOR: '' }),
    until: bannerDone,
  });
  assert.ok(r.stopped, r.stderr);
  assert.deepEqual(box.requests().map((q) => q.path), ['/desk_user/create']);
  assert.equal(box.metadata.requests.length, 0);
  assert.equal(fs.readFileSync(path.join(box.home, 'deep/er/state.json'), 'utf8'), stateBytes('u-9', 'pw9', ''));
  assert.equal(fs.statSync(path.join(box.home, 'deep')).mode & 0o777, 0o700);
  assert.equal(JSON.parse(fs.readFileSync(path.join(box.stateDir, 'connection.json'), 'utf8')).instanceId, '');
  assert.ok(!r.stdout.includes('Instance ID'));
  // The unparsable filter falls back to the default one; colours stay on with an empty NO_COLOR.
  assert.match(r.stdout.split('\n')[0], /\x1b\[/);
  assert.match(r.stdout.split('\n')[0], /version=0\.4\.7/);

  // Standard input already closed: the watchdog ends the process with status 0.
  box.service.script('POST', '/desk_user/create', [{ status: 200, delayMs: 3000, body: {} }]);
  r = await run(['-c', box.config, '--exit-on-stdin-close'], { env: box.env() });
  assert.equal(r.status, 0);
});

test('the service is reached over verified TLS', async (t) => {
  const box = await sandbox(t, { tls: true });
  const secure = { QV_TANDRY_API_BASE_URL: box.service.secureBaseUrl };
  box.service.script('POST', '/desk_user/create', [created('u-t', 'pw-t')]);
  let r = await run(['-c', box.config, '--personal-device'], {
    env: box.env({ ...secure, SSL_CERT_FILE: box.ca.caCert }),
    until: bannerDone,
  });
  assert.ok(r.stopped, r.stderr);
  assert.deepEqual(box.requests().map((q) => [q.path, q.secure]), [['/desk_user/create', true]]);
  // Without the test authority the server's certificate is refused and nothing is sent.
  fs.rmSync(box.stateDir, { recursive: true });
  r = await run(['-c', box.config, '--personal-device'], { env: box.env(secure) });
  assert.equal(r.status, 1);
  assert.ok(r.stderr.startsWith(`Error: error sending request for url (${box.service.secureBaseUrl}/desk_user/create)`), r.stderr);
  assert.equal(box.requests().length, 1);
  assert.equal(fs.existsSync(box.stateDir), false);
});

test('the stdin watchdog thread ends the host when its input closes', async (t) => {
  const box = await sandbox(t);
  box.service.script('POST', '/desk_user/create', [created('u-w', 'pw-w')]);
  let names = [];
  let child;
  const r = await run(['-c', box.config, '--personal-device', '--exit-on-stdin-close'], {
    env: box.env(),
    closeStdin: false,
    onSpawn: (c) => (child = c),
    until: (out) => {
      if (!bannerDone(out) || names.length) return false;
      const tasks = `/proc/${child.pid}/task`;
      names = fs.readdirSync(tasks).map((id) => fs.readFileSync(`${tasks}/${id}/comm`, 'utf8').trim());
      child.stdin.end();  // the watchdog, not the test, ends the process
      return false;
    },
  });
  assert.ok(names.includes('bridge-stdin-wa'), names.join(','));
  assert.deepEqual([r.status, r.signal], [0, null]);
});
