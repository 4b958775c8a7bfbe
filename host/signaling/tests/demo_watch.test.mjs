// scripts/demo --watch: the viewer page, opened in headless Chromium as a user would open it,
// shows the streamed desktop and carries its pointer and clicks to the host's MessageChannel,
// which moves the pointer of the streamed desktop.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launch } from '../../../tests/rig/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const skip = process.env.ORVELLA_NETNS_ADDR ? false : 'needs the test network namespace (tests/rig/with-netns)';
if (skip && required) throw new Error(`required but missing: ${skip}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

test('the watch page moves and clicks the streamed desktop', { skip, timeout: 120000 }, async (t) => {
  const demo = spawn(process.execPath, [path.join(here, 'demo.mjs'), '--watch'], {
    env: process.env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  demo.stdout.on('data', (d) => (out += d));
  demo.stderr.on('data', (d) => (out += d));
  t.after(
    () =>
      new Promise((resolve) => {
        if (demo.exitCode !== null || demo.signalCode !== null) return resolve();
        const timer = setTimeout(() => demo.kill('SIGKILL'), 10000);
        demo.once('exit', () => {
          clearTimeout(timer);
          resolve();
        });
        demo.kill('SIGINT');
      }),
  );
  const url = await until(() => /Open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out)?.[1], 60000, `the viewer address\n${out}`);
  const display = /Xvfb on display (:\d+)/.exec(out)[1];

  const browser = await launch();
  t.after(() => browser.close().catch(() => {}));
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  await until(async () => /\| [1-9]\d* frames/.test(await page.textContent('#s')), 40000, 'decoded video on the page').catch(
    async (e) => {
      throw new Error(`${e.message}: ${await page.textContent('#s')}\n${out}`);
    },
  );
  // The channel is open once the viewer has said it is watching.
  await sleep(500);

  const pointer = () => {
    const r = spawnSync('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 5000 });
    const x = Number(/X=(\d+)/.exec(r.stdout)?.[1]);
    const y = Number(/Y=(\d+)/.exec(r.stdout)?.[1]);
    return { x, y };
  };
  const box = await page.locator('#v').boundingBox();
  for (const [fx, fy] of [
    [0.25, 0.25],
    [0.75, 0.5],
  ]) {
    await page.mouse.move(box.x + box.width * fx, box.y + box.height * fy);
    const want = { x: Math.round(1920 * fx), y: Math.round(1080 * fy) };
    const near = (p) => Math.abs(p.x - want.x) <= 4 && Math.abs(p.y - want.y) <= 4;
    await until(() => near(pointer()), 5000, `the desktop pointer near ${JSON.stringify(want)}, at ${JSON.stringify(pointer())}`);
  }
  // Moves closer together than the page sends them: the last one still arrives.
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.4);
  await until(() => Math.abs(pointer().x - 1152) <= 4 && Math.abs(pointer().y - 432) <= 4, 5000, 'the last of two quick moves');
  // A click there reaches the desktop too (the press and release move the pointer with them).
  await page.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.9);
  await page.mouse.down();
  await page.mouse.up();
  await until(() => Math.abs(pointer().x - 192) <= 4 && Math.abs(pointer().y - 972) <= 4, 5000, 'the click position');
});
