// Shared set-up of the host process tests: a home folder of its own, the
// service stand-in, a fake instance-metadata endpoint, and a runner for the
// real OrvellaHost binary.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../../../tests/service/server.mjs';
import { makeTestCa } from '../../../tests/rig/tls.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.ORVELLA_BUILD_DIR ?? path.resolve(here, '../../../build');
export const hostBin = path.join(buildDir, 'bin', 'OrvellaHost');

// A plain HTTP server answering the instance-id path from a queue (404 when empty).
async function startMetadata() {
  const m = { answers: [], requests: [] };
  m.server = http.createServer((req, res) => {
    m.requests.push(req.url);
    const a = m.answers.shift() ?? { status: 404, body: '' };
    res.writeHead(a.status);
    res.end(a.body);
  });
  await new Promise((r) => m.server.listen(0, '127.0.0.1', r));
  m.url = `http://127.0.0.1:${m.server.address().port}`;
  return m;
}

export async function sandbox(t, { tls = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'host-startup-'));
  const ca = tls ? await makeTestCa(path.join(home, 'ca')) : null;
  const service = await startService(ca ? { cert: ca.serverCert, key: ca.serverKey } : {});
  const metadata = await startMetadata();
  t.after(async () => {
    await service.close();
    await new Promise((r) => metadata.server.close(r));
    fs.rmSync(home, { recursive: true, force: true });
  });
  const config = path.join(home, 'host.toml');
  const box = {
    home,
    ca,
    service,
    metadata,
    config,
    stateDir: path.join(home, '.qv_tandry'),
    invite: `${service.baseUrl}/web`,
    writeConfig(extra = '') {
      fs.writeFileSync(config, `[identity]\nmetadata_base_url = "${metadata.url}"\n${extra}`);
    },
    env(extra = {}) {
      const env = {
        PATH: process.env.PATH,
        HOME: home,
        USER: 'alice',
        NO_COLOR: '1',
        QV_TANDRY_API_BASE_URL: service.baseUrl,
        QV_TANDRY_WS_BASE_URL: service.baseUrl,
        QV_TANDRY_WEB_INVITE_BASE_URL: box.invite,
        ...extra,
      };
      for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
      return env;
    },
    requests(p) {
      return service.requests.filter((r) => !p || r.path === p);
    },
  };
  box.writeConfig();
  return box;
}

// Runs the binary. With `until`, the process is stopped (SIGTERM) as soon as
// until(stdout) holds; every run has a deadline.
export function run(args, { env, cwd, input, closeStdin = true, until, timeoutMs = 20000, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(hostBin, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    onSpawn?.(child);
    let stdout = '';
    let stderr = '';
    let stopped = false;
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`OrvellaHost ${args.join(' ')} did not finish in time\nstdout: ${stdout}\nstderr: ${stderr}`));
    }, timeoutMs);
    child.stdout.on('data', (d) => {
      stdout += d;
      if (until && !stopped && until(stdout, child)) {
        stopped = true;
        child.kill('SIGTERM');
      }
    });
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, stopped });
    });
    if (input !== undefined) child.stdin.write(input);
    if (closeStdin) child.stdin.end();
  });
}

// The banner is complete once the rule after the QR code is out.
export const bannerDone = (out) => (out.match(/^-{64}$/gm) ?? []).length >= 2;

// Turns the half-block drawing of a QR code into a PGM image and reads it with zbarimg.
export function decodeQr(lines, dir) {
  const rows = [];
  for (const line of lines) {
    const chars = [...line];
    rows.push(chars.map((c) => c === '█' || c === '▀'));
    rows.push(chars.map((c) => c === '█' || c === '▄'));
  }
  const scale = 4;
  const h = rows.length * scale;
  const w = rows[0].length * scale;
  const px = Buffer.alloc(w * h);
  rows.forEach((row, r) =>
    row.forEach((light, c) => {
      for (let y = 0; y < scale; y++) px.fill(light ? 255 : 0, (r * scale + y) * w + c * scale, (r * scale + y) * w + (c + 1) * scale);
    }),
  );
  const file = path.join(dir, 'qr.pgm');
  fs.writeFileSync(file, Buffer.concat([Buffer.from(`P5\n${w} ${h}\n255\n`), px]));
  return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).replace(/\n$/, '');
}
