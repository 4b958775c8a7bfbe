import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:https';
import { once } from 'node:events';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeTestCa } from '../tls.mjs';
import { run } from './helpers.mjs';

// OpenSSL's default verify paths (what our C++ clients load) honour SSL_CERT_FILE;
// so does node with --use-openssl-ca. (Debian's curl does not: it wants CURL_CA_BUNDLE.)
test('TLS clients trust the test authority through SSL_CERT_FILE, and only through it', async (t) => {
  const dir = await mkdtemp(join(tmpdir(), 'orvella-rig-tls-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const ca = await makeTestCa(join(dir, 'ours'));
  const stranger = await makeTestCa(join(dir, 'stranger'));

  const server = createServer({ cert: await readFile(ca.serverCert), key: await readFile(ca.serverKey) },
                              (req, res) => res.end('trusted'));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const port = server.address().port;

  const env = (bundle) => ({ ...process.env, SSL_CERT_FILE: bundle });
  const sClient = (bundle, check) => run('sh', ['-c',
    `openssl s_client -connect 127.0.0.1:${port} -verify_return_error ${check} </dev/null`], { env: env(bundle) });

  for (const check of ['-verify_hostname localhost', '-verify_ip 127.0.0.1']) {
    const verified = await sClient(ca.caCert, check);
    assert.equal(verified.code, 0, verified.stderr);
    assert.match(verified.stdout, /Verify return code: 0 \(ok\)/);
  }
  assert.notEqual((await sClient(stranger.caCert, '-verify_hostname localhost')).code, 0, 'other authority');
  assert.notEqual((await sClient(ca.caCert, '-verify_hostname example.invalid')).code, 0, 'name is checked');

  const FETCH = `fetch(process.argv[1]).then(async (r) => console.log(await r.text()),
                                            (e) => { console.error(e.cause?.code ?? e); process.exit(3); })`;
  const url = `https://localhost:${port}/`;
  const fetched = await run('node', ['--use-openssl-ca', '-e', FETCH, url], { env: env(ca.caCert) });
  assert.equal(fetched.code, 0, fetched.stderr);
  assert.equal(fetched.stdout.trim(), 'trusted');
  const refused = await run('node', ['--use-openssl-ca', '-e', FETCH, url], { env: env(stranger.caCert) });
  assert.equal(refused.code, 3);
  assert.match(refused.stderr, /UNABLE_TO_VERIFY_LEAF_SIGNATURE|UNABLE_TO_GET_ISSUER_CERT/);
});
