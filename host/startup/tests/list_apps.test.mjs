// --list-apps with real X11 windows (run under with-xvfb).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { test } from 'node:test';
import { buildDir, run } from './helpers.mjs';

// This mode reaches no service; the addresses still point at loopback.
const loopback = {
  QV_TANDRY_API_BASE_URL: 'http://127.0.0.1:9',
  QV_TANDRY_WS_BASE_URL: 'http://127.0.0.1:9',
  QV_TANDRY_WEB_INVITE_BASE_URL: 'http://127.0.0.1:9',
};

async function windows(t, specs) {
  const child = spawn(path.join(buildDir, 'tests', 'x11_test_windows'), specs, { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.stdin.end());
  let line = '';
  for await (const chunk of child.stdout) {
    line += chunk;
    if (line.includes('\n')) break;
  }
  return { pid: child.pid, ids: line.trim().split(' ').map(Number) };
}

test('the window list as a table and as JSON, to standard output or a file', async (t) => {
  const w = await windows(t, ['title=Editor — 1;geometry=500x400+20+30', 'title=Second;geometry=300x200+600+50']);
  const env = { PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, HOME: os.tmpdir(), ...loopback };
  // The configuration is not read in this mode.
  const table = await run(['--list-apps', '-c', '/nonexistent/dir/host.toml'], { env });
  assert.equal(table.status, 0, table.stderr);
  const lines = table.stdout.split('\n');
  assert.equal(lines[0], 'INDEX  PID      HWND         SIZE         APP                      TITLE');
  assert.equal(lines.at(-1), '');
  const mine = lines.filter((l) => l.includes(` ${w.pid} `));
  assert.equal(mine.length, 2);
  assert.match(mine[0], new RegExp(`^1 {6}${w.pid} +${w.ids[1]} +\\d+x\\d+ +x11_test_windows +Second$`));
  assert.match(mine[1], new RegExp(`^2 {6}${w.pid} +${w.ids[0]} +\\d+x\\d+ +x11_test_windows +Editor — 1$`));

  const json = await run(['--list-apps', '--json'], { env });
  assert.equal(json.status, 0);
  const entries = JSON.parse(json.stdout);
  const editor = entries.find((e) => e.hwnd === w.ids[0]);
  assert.deepEqual(Object.keys(editor), ['id', 'hwnd', 'pid', 'app_name', 'title', 'bounds']);
  assert.equal(editor.id, `window:${w.ids[0]}:0`);
  assert.equal(editor.pid, w.pid);
  assert.equal(editor.app_name, 'x11_test_windows');
  assert.ok(editor.bounds.width >= 500 && editor.bounds.height > 400, JSON.stringify(editor.bounds));
  assert.ok(!entries.some((e) => e.id === 'screen:0:0'));
  assert.ok(json.stdout.startsWith('[\n  {\n    "id": '));

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'list-apps-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'a/b/list.json');
  const toFile = await run(['--list-apps', '--json', '--output', out], { env });
  assert.deepEqual([toFile.status, toFile.stdout, toFile.stderr], [0, '', '']);
  assert.deepEqual(JSON.parse(fs.readFileSync(out, 'utf8')).map((e) => e.hwnd), entries.map((e) => e.hwnd));
  assert.ok(fs.readFileSync(out, 'utf8').endsWith(']\n'));
  const unwritable = await run(['--list-apps', '--output', dir], { env });
  assert.deepEqual([unwritable.status, unwritable.stdout, unwritable.stderr], [1, '', '']);
});

test('without windows the list is empty in both forms', async () => {
  const env = { PATH: process.env.PATH, HOME: os.tmpdir(), ...loopback };  // no display at all
  const table = await run(['--list-apps'], { env });
  assert.deepEqual([table.status, table.stdout, table.stderr], [0, 'No visible application windows detected.\n', '']);
  const json = await run(['--list-apps', '--json'], { env });
  assert.deepEqual([json.status, json.stdout], [0, '[]\n']);
});
