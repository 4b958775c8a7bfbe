import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { launch, FLAGS } from '../chromium.mjs';
import { freePort } from '../ports.mjs';

test('headless Chromium loads a page served on localhost, with the fixed flags', async (t) => {
  const port = await freePort();
  const server = createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end('<title>rig page</title><p id="greeting">served on loopback</p>');
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());

  const browser = await launch();
  const profile = browser.profileDir;
  try {
    const page = await browser.newPage();
    const response = await page.goto(`http://127.0.0.1:${port}/`);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'rig page');
    assert.equal(await page.textContent('#greeting'), 'served on loopback');

    await page.goto('chrome://version');
    const commandLine = await page.textContent('#command_line');
    for (const flag of FLAGS) assert.ok(commandLine.includes(flag), `missing ${flag}`);
    assert.ok(commandLine.includes(`--user-data-dir=${profile}`));
    assert.ok(!commandLine.includes('--enable-automation'));
  } finally {
    await browser.close();
  }
  assert.ok(!existsSync(profile), 'profile folder removed on close');
});
