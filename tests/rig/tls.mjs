// The test certificate authority from JavaScript: runs ./test-ca into a folder and
// returns the paths it made. Give `caCert` to a process under test as SSL_CERT_FILE.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), 'test-ca');

export async function makeTestCa(dir) {
  await promisify(execFile)(script, [dir]);
  return {
    caCert: join(dir, 'ca.pem'),
    caKey: join(dir, 'ca.key'),
    serverCert: join(dir, 'server.pem'),
    serverKey: join(dir, 'server.key'),
  };
}
