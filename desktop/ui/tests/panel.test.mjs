// The panel page in headless Chromium, served with the program's content
// security policy, with a stub of the shell's invoke function.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launch } from '../../../tests/rig/chromium.mjs';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const ORIGIN = 'https://panel.orvella.test';
const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };

const script = fs.readFileSync(path.join(ui, 'panel.js'), 'utf8').replaceAll('\r\n', '\n');
const hash = crypto.createHash('sha256').update(script).digest('base64');
const policy =
  `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self'; img-src 'self' asset: data:; ` +
  `connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'`;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const snapshot = (status = {}, extra = {}) => ({
  productName: 'Orvella',
  server: 'https://ov.example',
  name: 'Desk One',
  version: '0.1.10',
  autostart: false,
  status: { paired: false, pairing: null, connectionId: null, service: 'stopped', error: null, ...status },
  visible: true,
  alwaysOnTop: true,
  ...extra,
});

// A page with the stub; `state.snapshot` is what `snapshot` answers, `state.fail`
// maps a command to the rejection it gets, `state.calls` records every call.
async function open(t, initial, { shell = true } = {}) {
  const context = await browser.newContext();
  t.after(() => context.close());
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await context.route(`${ORIGIN}/**`, (route) => {
    const file = new URL(route.request().url()).pathname.slice(1) || 'index.html';
    const full = path.join(ui, file);
    if (!fs.existsSync(full) || path.dirname(full) !== ui) return route.fulfill({ status: 404, body: '' });
    route.fulfill({
      status: 200,
      headers: { 'content-type': types[path.extname(file)], 'content-security-policy': policy },
      body: fs.readFileSync(full),
    });
  });
  if (shell)
    await context.addInitScript((first) => {
      const state = { snapshot: first, calls: [], fail: {}, hold: {} };
      window.__state = state;
      window.__ORVELLA__ = {
        invoke: (command, args) => {
          state.calls.push({ command, args });
          if (state.fail[command]) return Promise.reject(state.fail[command]);
          if (command === 'snapshot') return Promise.resolve(JSON.parse(JSON.stringify(state.snapshot)));
          if (command === 'set_autostart') return Promise.resolve(args.enabled);
          return Promise.resolve(null);
        },
      };
    }, initial);
  const page = await context.newPage();
  const violations = [];
  page.on('console', (m) => violations.push(m.text()));
  await page.goto(`${ORIGIN}/index.html`);
  return page;
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const hidden = (page, id) => page.locator(`#${id}`).evaluate((e) => e.hidden);
const disabled = (page, id) => page.locator(`#${id}`).evaluate((e) => e.disabled);
const calls = (page, command) => page.evaluate((c) => window.__state.calls.filter((x) => x.command === c), command);
const setSnapshot = (page, s) => page.evaluate((v) => (window.__state.snapshot = v), s);
async function drawn(page, id, expected) {
  await page.waitForFunction(([i, e]) => document.getElementById(i).textContent === e, [id, expected], { timeout: 5000 });
}

test('the stopped state', async (t) => {
  const page = await open(t, snapshot());
  await drawn(page, 'service-label', '已停止');
  assert.equal(await text(page, 'computer-badge'), '已断开');
  assert.equal(await text(page, 'primary-label'), '启动 Orvella');
  assert.equal(await text(page, 'version'), 'v0.1.10');
  assert.equal(await text(page, 'paired-label'), '启动后确认');
  assert.equal(await text(page, 'computer-detail'), 'ov.example');
  assert.equal(await text(page, 'computer-name'), 'Desk One');
  assert.equal(await page.title(), 'Orvella');
  assert.equal(await page.locator('#status-dot').getAttribute('class'), 'dot neutral');
  assert.equal(await disabled(page, 'stop-button'), true);
  await page.click('#primary-button');
  await page.waitForFunction(() => window.__state.calls.some((c) => c.command === 'start_bridge'));
  assert.deepEqual((await calls(page, 'start_bridge'))[0].args, { server: 'https://ov.example' });
});

test('starting, pairing with its code and expiry, and the copy', async (t) => {
  const page = await open(t, snapshot({ service: 'starting' }));
  await drawn(page, 'service-label', '正在连接服务');
  assert.equal(await text(page, 'computer-badge'), '连接中');
  assert.equal(await page.locator('#status-dot').getAttribute('class'), 'dot waiting');
  assert.equal(await hidden(page, 'pairing-section'), true);

  const expiresAt = await page.evaluate(() => Date.now() + 600000);
  await setSnapshot(page, snapshot({ service: 'online', pairing: { code: 'ABCDEFGHIJKLMNOP', expiresAt } }));
  await drawn(page, 'pairing-code', 'ABCD-EFGH-IJKL-MNOP');
  assert.equal(await text(page, 'pairing-expiry'), '10 分钟内有效');
  assert.equal(await text(page, 'computer-badge'), '等待配对');
  assert.equal(await text(page, 'primary-label'), '前往网页配对');
  await page.click('#copy-code');
  await drawn(page, 'action-message', '配对码已复制。');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCDEFGHIJKLMNOP');

  // Past its expiry by the page's clock the code goes, whatever the snapshot says.
  await setSnapshot(page, snapshot({ service: 'online', pairing: { code: 'ABCDEFGHIJKLMNOP', expiresAt: 1 } }));
  await page.waitForFunction(() => document.getElementById('pairing-section').hidden);
});

test('paired and connected, then the bridge error', async (t) => {
  const page = await open(t, snapshot({ service: 'online', paired: true }));
  await drawn(page, 'computer-badge', '已就绪');
  assert.equal(await text(page, 'paired-label'), '已配对');
  assert.equal(await text(page, 'primary-label'), '打开网页工作台');
  assert.equal(await hidden(page, 'unpair-button'), false);
  assert.equal(await hidden(page, 'disconnect-button'), true);

  const id = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';
  await setSnapshot(page, snapshot({ service: 'reconnecting', paired: true, connectionId: id }));
  await drawn(page, 'service-label', '远程连接中');
  assert.equal(await page.locator('#status-dot').getAttribute('class'), 'dot online');
  assert.equal(await text(page, 'connection-label'), '1 个连接');
  await page.click('#disconnect-button');
  await drawn(page, 'action-message', '当前远程连接已断开。');
  assert.deepEqual((await calls(page, 'disconnect'))[0].args, { connectionId: id });

  await setSnapshot(page, snapshot({ service: 'reconnecting', paired: true, error: '设备指令连接暂时不可用' }));
  await drawn(page, 'connection-error', '设备指令连接暂时不可用');
  assert.equal(await hidden(page, 'connection-error'), false);
});

test('the unpair dialog, Escape and the settings view', async (t) => {
  const page = await open(t, snapshot({ service: 'online', paired: true }));
  await drawn(page, 'computer-badge', '已就绪');
  await page.click('#unpair-button');
  assert.equal(await page.locator('#unpair-dialog').evaluate((d) => d.open), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#unpair-dialog').evaluate((d) => d.open), false);
  assert.equal((await calls(page, 'hide_panel')).length, 0);
  await page.click('#unpair-button');
  await page.click('#confirm-unpair');
  await drawn(page, 'action-message', '已解除配对。请使用新配对码连接其他账号。');
  assert.equal((await calls(page, 'unpair')).length, 1);

  // Settings: an edit survives polls; a failed start shows its sentence.
  await setSnapshot(page, snapshot());
  await drawn(page, 'service-label', '已停止');
  await page.click('#settings-button');
  assert.equal(await hidden(page, 'settings-view'), false);
  assert.equal(await page.locator('#settings-button').getAttribute('aria-expanded'), 'true');
  await page.fill('#server', '  https://new.example  ');
  await page.waitForTimeout(1300);
  assert.equal(await page.inputValue('#server'), '  https://new.example  ');
  await page.evaluate(() => (window.__state.fail.start_bridge = '请先停止 Orvella，再修改服务地址。'));
  await page.click('#save-server');
  await drawn(page, 'action-message', '请先停止 Orvella，再修改服务地址。');
  assert.equal(await page.locator('#action-message').getAttribute('class'), 'message error');
  assert.deepEqual((await calls(page, 'start_bridge')).at(-1).args, { server: 'https://new.example' });

  await page.keyboard.press('Escape');
  assert.equal(await hidden(page, 'settings-view'), true);
  assert.equal((await calls(page, 'hide_panel')).length, 0);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__state.calls.some((c) => c.command === 'hide_panel'));
});

test('outside the program every call fails with the sentence', async (t) => {
  const page = await open(t, null, { shell: false });
  await drawn(page, 'action-message', '请通过 Orvella 桌面应用打开此面板。');
  assert.equal(await disabled(page, 'primary-button'), true);
  assert.equal(await text(page, 'service-label'), '正在读取状态');
});

test('the content security policy blocks an inline script', async (t) => {
  const page = await open(t, snapshot());
  await drawn(page, 'service-label', '已停止');
  const ran = await page.evaluate(async () => {
    const blocked = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective)));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = true;';
    document.body.append(s);
    const directive = await Promise.race([blocked, new Promise((r) => setTimeout(() => r('none'), 2000))]);
    return { inline: window.__inline === true, directive };
  });
  assert.equal(ran.inline, false);
  assert.match(ran.directive, /script-src/);
});
