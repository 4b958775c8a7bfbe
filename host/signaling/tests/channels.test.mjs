// The host's data channels driven by a real controller: headless Chromium, connected to
// OrvellaHost through the stand-in service inside the test network namespace, on a desktop with
// openbox, a session bus and the accessibility bus (tests/rig/with-xvfb --atspi). Every reply is
// compared byte for byte with what the controller must receive.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { scaled } from '../../../tests/rig/time.mjs';
import { buildDir, connectedSession, startRig } from './session_rig.mjs';

const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const missing = !process.env.ORVELLA_NETNS_ADDR
  ? 'needs the test network namespace (tests/rig/with-netns)'
  : !process.env.DISPLAY || !process.env.ORVELLA_ATSPI
    ? 'needs a desktop with the accessibility bus (tests/rig/with-xvfb --atspi)'
    : false;
if (missing && required) throw new Error(`required but missing: ${missing}`);
const skip = missing;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The GTK test application: "ready <xid> <pid>", then one answer line per command.
async function startTestApp(title) {
  const child = spawn(path.join(buildDir, 'tests', 'orvella_test_app'), ['--title', title], {
    env: process.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  const lines = [];
  child.stdout.on('data', (d) => {
    out += d;
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      lines.push(out.slice(0, i));
      out = out.slice(i + 1);
    }
  });
  const next = async (timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    while (!lines.length) {
      if (Date.now() > deadline || child.exitCode !== null) throw new Error(`no answer from the test application ${title}`);
      await sleep(20);
    }
    return lines.shift();
  };
  const ready = await next();
  assert.match(ready, /^ready \d+ \d+$/);
  const app = {
    child,
    xid: Number(ready.split(' ')[1]),
    command: async (line) => {
      child.stdin.write(`${line}\n`);
      for (;;) {
        const l = await next();
        if (!/^(shown|hidden|activate|secondary-activate)\b/.test(l)) return l;
      }
    },
    text: async (widget) => Buffer.from((await app.command(`text ${widget}`)).split(' ')[2] ?? '', 'base64').toString('utf8'),
    kill: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGKILL');
      }),
  };
  return app;
}

// A PNG of w x h opaque pixels.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.writeUInt32BE(0x3366ccff, y * (w * 4 + 1) + 1 + x * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The controller page's side of the two channels.
function channelsOf(page) {
  const received = { MessageChannel: [], ImageTransfer: [] };
  const pump = async () => {
    const fresh = await page.evaluate(() => {
      const out = { MessageChannel: window.inbox.MessageChannel.splice(0), ImageTransfer: window.inbox.ImageTransfer.splice(0) };
      return out;
    });
    for (const k of Object.keys(received)) received[k].push(...fresh[k]);
  };
  return {
    received,
    open: async () => {
      await page.waitForFunction(
        () => window.channels?.MessageChannel?.readyState === 'open' && window.channels?.ImageTransfer?.readyState === 'open',
        null,
        { timeout: 20000 },
      );
      await page.evaluate(() => {
        window.inbox = { MessageChannel: [], ImageTransfer: [] };
        for (const label of Object.keys(window.inbox)) {
          window.channels[label].binaryType = 'arraybuffer';
          window.channels[label].onmessage = (e) => window.inbox[label].push(typeof e.data === 'string' ? e.data : '<binary>');
        }
      });
    },
    send: (label, text) => page.evaluate(([l, t]) => window.channels[l].send(t), [label, text]),
    sendBinary: (bytes) =>
      page.evaluate((b64) => {
        const bin = atob(b64);
        const a = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) a[i] = bin.charCodeAt(i);
        window.channels.ImageTransfer.send(a);
      }, Buffer.from(bytes).toString('base64')),
    // The next `n` messages of a channel (all of them, in order), within the limit.
    take: async (label, n, timeoutMs = 10000) => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        await pump();
        if (received[label].length >= n) return received[label].splice(0, n);
        if (Date.now() > deadline)
          throw new Error(`timed out waiting for ${n} ${label} messages, got ${JSON.stringify(received[label])}`);
        await sleep(25);
      }
    },
    // Whatever arrived within `ms`.
    drain: async (label, ms) => {
      await sleep(ms);
      await pump();
      return received[label].splice(0);
    },
  };
}

async function session(t, options = {}) {
  const env = {};
  for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'GTK_A11Y', 'ORVELLA_ATSPI']) if (process.env[k]) env[k] = process.env[k];
  const rig = await connectedSession(t, { display: process.env.DISPLAY, initialTarget: 'none', env, ...options });
  const ch = channelsOf(rig.controller.page);
  await ch.open();
  return { rig, ch };
}

const packet = (msgType, requestId, data) => JSON.stringify({ msgType, ...(requestId ? { requestId } : {}), data });

// Clicks where the test application's entry may lie (a few dozen pixels below the top of its
// client area, xwininfo) until a text sync of `text` comes, with syncSeq from `seq` up. `bounds`
// is the window's rectangle as the host measures it (its window-list bounds).
async function clickTheEntry(ch, app, bounds, seq, text) {
  const info = spawnSync('xwininfo', ['-id', String(app.xid)], { encoding: 'utf8', timeout: 10000 }).stdout;
  const clientX = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]);
  const clientY = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
  const perMille = (v, origin, size) => Math.round(((v - origin) / size) * 1000);
  const syncs = [];
  let onEntry = null;
  for (const [i, dy] of [38, 46, 54, 30, 62].entries()) {
    const x = perMille(clientX + 120, bounds.x, bounds.width);
    const y = perMille(clientY + dy, bounds.y, bounds.height);
    await ch.send('MessageChannel', packet('qvTandryBehavior', null, { type: 'leftClick', x, y, syncSeq: seq + i }));
    // Each probe answers within its own deadline (1.5 s).
    syncs.push(...(await ch.drain('MessageChannel', 2500)).map((p) => JSON.parse(p)));
    onEntry = syncs.find((s) => s.data.text === text);
    if (onEntry) break;
  }
  return { syncs, onEntry, clientX, clientY };
}

// The CLIPBOARD selection holds `text` (served by xclip until the test ends).
async function setClipboard(t, text) {
  const owner = spawn('xclip', ['-selection', 'clipboard', '-quiet', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  t.after(() => owner.kill('SIGKILL'));
  owner.stdin.end(Buffer.from(text, 'utf8'));
  const deadline = Date.now() + scaled(10000);
  for (;;) {
    const read = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { timeout: 10000, maxBuffer: 1 << 24 });
    if (read.status === 0 && read.stdout.toString('utf8') === text) return;
    if (Date.now() > deadline) throw new Error('the clipboard did not take the text');
    await sleep(50);
  }
}

// `bytes` bytes of UTF-8 in characters of one to four bytes, with quotes and backslashes the JSON
// text escapes.
function utf8Text(bytes) {
  const unit = 'aé世😀"\\';
  let s = unit.repeat(Math.floor(bytes / Buffer.byteLength(unit)));
  return s + 'x'.repeat(bytes - Buffer.byteLength(s));
}

test('MessageChannel and ImageTransfer exchanges with a real controller', { skip, timeout: 120000 }, async (t) => {
  const first = await startTestApp('Orvella Channel One');
  const second = await startTestApp('Orvella Channel Two');
  t.after(() => Promise.all([first.kill(), second.kill()]));
  const { rig, ch } = await session(t);
  const M = 'MessageChannel';

  // Controller state, with and without a request id.
  await ch.send(M, '{"msgType":"remoteControllerState","requestId":"r1","data":{"visible":true,"video":true}}');
  await ch.send(M, '{"msgType":"remoteControllerState","data":{"visible":true,"video":true}}');
  assert.deepEqual(await ch.take(M, 2), [
    '{"msgType":"remoteControllerStateResult","requestId":"r1","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}}',
    '{"msgType":"remoteControllerStateResult","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}}',
  ]);
  // A request of the largest size the host's description allows is one request, answered once. A
  // longer one is refused by the controller's own send(), and the next request is answered.
  assert.equal(await rig.controller.page.evaluate(() => window.pc.sctp.maxMessageSize), 65536);
  const sized = (requestId, bytes) => {
    const bare = packet('remoteControllerState', requestId, { visible: true, video: true, pad: '' });
    return packet('remoteControllerState', requestId, { visible: true, video: true, pad: 'x'.repeat(bytes - bare.length) });
  };
  assert.equal(sized('big', 65536).length, 65536);
  await ch.send(M, sized('big', 65536));
  assert.deepEqual(await ch.take(M, 1), [
    '{"msgType":"remoteControllerStateResult","requestId":"big","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}}',
  ]);
  await assert.rejects(ch.send(M, sized('over', 150000)), /TypeError/);
  await ch.send(M, packet('remoteControllerState', 'after', { visible: true, video: true }));
  assert.deepEqual(await ch.take(M, 1), [
    '{"msgType":"remoteControllerStateResult","requestId":"after","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}}',
  ]);

  // Three sources: four packets, one request id, the last only {"done":true}.
  await ch.send(M, packet('remoteWindowsRequest', 'w1', { previews: false }));
  const list = (await ch.take(M, 4)).map((p) => JSON.parse(p));
  assert.ok(list.every((p) => p.msgType === 'remoteWindowsResult' && p.requestId === 'w1'));
  assert.deepEqual(list[3].data, { done: true });
  assert.equal(list[0].data.source.id, 'screen:0:0');
  const ids = Object.fromEntries(list.slice(1, 3).map((p) => [p.data.source.name, p.data.source.id]));
  assert.deepEqual(Object.keys(ids).sort(), ['Orvella Channel One', 'Orvella Channel Two']);
  assert.deepEqual(await ch.drain(M, 300), []);

  // Window selection.
  await ch.send(M, packet('remoteWindowSelect', 's1', { pin: true, id: ids['Orvella Channel One'], app: 'x' }));
  assert.deepEqual(await ch.take(M, 1), [
    '{"msgType":"remoteWindowSelected","requestId":"s1","data":{"error":"固定窗口请求必须只指定窗口 ID","hostPlatform":"windows","hostVersion":"0.4.7"}}',
  ]);
  await ch.send(M, packet('remoteWindowSelect', 's2', { id: ids['Orvella Channel One'], mode: 'app', app: ' orvella_test_app ' }));
  const [selectedText] = await ch.take(M, 1);
  const selected = JSON.parse(selectedText);
  assert.match(selected.data.imagePasteSession, /^paste_[0-9a-f]{8}$/);
  assert.equal(
    selectedText,
    `{"msgType":"remoteWindowSelected","requestId":"s2","data":{"hostPlatform":"windows","hostVersion":"0.4.7","id":"${selected.data.id}",` +
      `"imagePasteSession":"${selected.data.imagePasteSession}","name":"Orvella Channel One","resumeToken":"${selected.data.resumeToken}"}}`,
  );
  assert.equal(selected.data.id, ids['Orvella Channel One']);
  assert.match(selected.data.resumeToken, /^tnwin:/);

  // Typing reaches the entry; nothing is answered for input that was applied.
  const typed = 'Hé 世界';
  await ch.send(M, packet('qvTandryBehavior', 'k1', { type: 'keyboardType', text: typed }));
  const deadline = Date.now() + 5000;
  while ((await first.text('entry')) !== typed && Date.now() < deadline) await sleep(50);
  assert.equal(await first.text('entry'), typed);
  assert.deepEqual(await ch.drain(M, 200), []);

  // A click on the entry sends its text with the click's syncSeq; the password is never sent.
  // The entry lies a few dozen pixels below the top of the window's client area (xwininfo),
  // in the rectangle the host measures (the window list's bounds).
  await first.command(`set password ${Buffer.from('hunter2').toString('base64')}`);
  await ch.send(M, packet('remoteWindowsRequest', 'w2', {}));
  const bounds = (await ch.take(M, 4)).map((p) => JSON.parse(p)).find((p) => p.data.source?.id === selected.data.id).data.source.bounds;
  const { syncs, onEntry, clientX, clientY } = await clickTheEntry(ch, first, bounds, 100, typed);
  for (const s of syncs) {
    assert.equal(s.msgType, 'remoteTextSync');
    assert.equal(s.requestId, undefined);
    assert.ok(s.data.seq >= 100 && s.data.seq < 105);
    assert.notEqual(s.data.text, 'hunter2');
    assert.equal(s.data.isPassword, false);
  }
  assert.ok(onEntry, `no text sync of the entry: ${JSON.stringify(syncs)} ${JSON.stringify(bounds)} ${clientX},${clientY}\n` +
    rig.hostOut.split('\n').filter((l) => /text sync|Probing/i.test(l)).join('\n'));
  assert.deepEqual(Object.keys(onEntry.data), ['appendOnly', 'isMultiLine', 'isPassword', 'seq', 'text']);
  assert.ok(!rig.hostOut.includes(typed), 'the typed text reached the log');
  assert.ok(!rig.hostOut.includes('hunter2'));

  // Upload and paste.
  const I = 'ImageTransfer';
  const image = png(40, 30);
  const sessionId = selected.data.imagePasteSession;
  await ch.send(I, JSON.stringify({ type: 'start', id: 'img1', sessionId, size: image.length, mime: 'image/png' }));
  assert.deepEqual(await ch.take(I, 1), ['{"type":"ready","id":"img1"}']);
  await ch.sendBinary(image.subarray(0, 100));
  await ch.sendBinary(image.subarray(100));
  await ch.send(I, '{"type":"finish","id":"img1"}');
  assert.deepEqual(await ch.take(I, 1), ['{"type":"uploaded","id":"img1"}']);
  await ch.send(M, packet('remoteImagePaste', 'p1', { sessionId, id: 'img1' }));
  assert.deepEqual(await ch.take(I, 1, 15000), ['{"type":"done","id":"img1"}']);
  const clip = spawnSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { timeout: 10000 });
  assert.equal(clip.status, 0);
  assert.ok(Buffer.compare(clip.stdout, image) === 0, 'the clipboard holds the upload');

  // The limits.
  await ch.send(I, JSON.stringify({ type: 'start', id: 'big', sessionId, size: 10485761, mime: 'image/png' }));
  assert.deepEqual(await ch.take(I, 1), ['{"type":"error","id":"big","message":"图片大小超出限制（最大 10 MiB）"}']);
  await ch.send(I, JSON.stringify({ type: 'start', id: 'over', sessionId, size: image.length, mime: 'image/png' }));
  assert.deepEqual(await ch.take(I, 1), ['{"type":"ready","id":"over"}']);
  await ch.sendBinary(Buffer.concat([image, Buffer.from([0])]));
  assert.deepEqual(await ch.take(I, 1), ['{"type":"error","id":"over","message":"图片数据超出声明大小"}']);
  await ch.send(I, '{"type":"finish","id":"over"}');
  assert.deepEqual(await ch.take(I, 1), ['{"type":"error","id":"over","message":"图片上传状态已丢失"}']);
  assert.deepEqual(await ch.drain(M, 100), []);

  // The captured window's application goes: another window of it takes over, silently.
  await first.kill();
  assert.deepEqual(await ch.drain(M, 2500), []);
  // Then the last one goes: within 2 s exactly the sentence, without a request id, and nothing after.
  await second.kill();
  assert.deepEqual(await ch.take(M, 1, 2000), [
    '{"msgType":"remoteInputResult","data":{"error":"目标应用窗口「orvella_test_app」已关闭，请确认应用已启动后重试","inputBlocked":false}}',
  ]);
  assert.deepEqual(await ch.drain(M, 2500), []);
  // Without a target, input is blocked rather than sent to the desktop.
  await ch.send(M, packet('qvTandryBehavior', 'k2', { type: 'keyboardType', text: 'x' }));
  assert.deepEqual(await ch.take(M, 1), [
    '{"msgType":"remoteInputResult","requestId":"k2","data":{"error":"当前未选中目标窗口","inputBlocked":true}}',
  ]);
});

// What the host sends is held to the controller's own limit (Chromium's 262,144 bytes, which its
// answer advertises as a controller on another stack does), not to the 64 KiB the host accepts:
// the largest clipboard text the host keeps (131,072 bytes of UTF-8)
// and a field's text of more than 64 KiB arrive whole, in one message each. A message over the
// controller's limit (the same clipboard size in control characters, six bytes each in JSON) is
// refused by the host's send, logged with its channel, type and size but not its text, and the
// channel serves the next message.
test('messages over 64 KiB reach the controller whole, up to its own limit', { skip, timeout: 120000 }, async (t) => {
  const app = await startTestApp('Orvella Channel Big');
  t.after(() => app.kill());
  const { rig, ch } = await session(t, { maxMessageSize: 262144 });
  const M = 'MessageChannel';
  const limit = 262144;
  // Chromium took the answer as it was written: its own channels still send at most 64 KiB.
  assert.match(await rig.controller.page.evaluate(() => window.pc.localDescription.sdp), /a=max-message-size:262144\r\n/);
  assert.equal(await rig.controller.page.evaluate(() => window.pc.sctp.maxMessageSize), 65536);

  await ch.send(M, packet('remoteWindowsRequest', 'w', {}));
  const listed = [];
  while (!listed.at(-1)?.data.done) listed.push(JSON.parse((await ch.take(M, 1))[0]));
  const source = listed.find((p) => p.data.source?.name === 'Orvella Channel Big').data.source;
  await ch.send(M, packet('remoteWindowSelect', 's', { id: source.id }));
  assert.equal(JSON.parse((await ch.take(M, 1))[0]).msgType, 'remoteWindowSelected');

  // Ctrl+C in the application (its entry is empty: it copies nothing) pushes the clipboard.
  const copy = packet('qvTandryBehavior', null, { type: 'keyboardPress', key: ['ctrl', 'c'] });
  const clip = utf8Text(131072);
  assert.equal(Buffer.byteLength(clip), 131072);
  await setClipboard(t, clip);
  await ch.send(M, copy);
  const [pushed] = await ch.take(M, 1, scaled(10000));
  assert.ok(Buffer.byteLength(pushed) > 131072, `${Buffer.byteLength(pushed)} bytes`);
  assert.equal(pushed, JSON.stringify({ msgType: 'remoteClipboardSync', data: { text: clip } }));

  // Over the controller's limit: refused here, logged, and the channel goes on.
  const control = '\x01'.repeat(131072);
  const refused = JSON.stringify({ msgType: 'remoteClipboardSync', data: { text: control } });
  assert.ok(Buffer.byteLength(refused) > limit);
  await setClipboard(t, control);
  await ch.send(M, copy);
  const line = await rig.waitHostLine(/Data channel send failed/, scaled(10000));
  assert.match(line, new RegExp(` warni tandry_host::peer_session: Data channel send failed channel=MessageChannel ` +
    `type=remoteClipboardSync bytes=${Buffer.byteLength(refused)} error=.*too large`));
  await ch.send(M, packet('remoteControllerState', 'after', { visible: true, video: true }));
  assert.deepEqual(await ch.take(M, 1), [
    '{"msgType":"remoteControllerStateResult","requestId":"after","data":{"hostPlatform":"windows","hostVersion":"0.4.7","supported":true}}',
  ]);

  // A field whose text sync is more than 64 KiB (a GTK entry holds at most 65,535 bytes; the
  // quotes and backslashes take two each in JSON) arrives in one message.
  const field = utf8Text(65000);
  assert.equal(await app.command(`set entry ${Buffer.from(field).toString('base64')}`), 'ok');
  const { syncs, onEntry } = await clickTheEntry(ch, app, source.bounds, 200, field);
  assert.ok(onEntry, `no text sync of the entry: ${syncs.map((s) => Buffer.byteLength(s.data.text))}\n` +
    rig.hostOut.split('\n').filter((l) => /text sync|Probing|send failed/i.test(l)).join('\n'));
  assert.ok(Buffer.byteLength(JSON.stringify(onEntry)) > 65536);
  assert.ok(!rig.hostOut.includes('世😀'), 'a text reached the log');
  assert.ok(!rig.hostOut.includes('\x01'), 'a text reached the log');
});

test('keyframe requests over the channel: one within 1 s, and a burst is held to the rate limit', { skip, timeout: 90000 }, async (t) => {
  // The rig's own Xvfb with the moving application, the screen as the target.
  const rig = await startRig({ screen: '640x480x24' });
  t.after(() => rig.stop());
  const c = rig.controller;
  c.grant({});
  await c.waitConnected(20000);
  const ch = channelsOf(c.page);
  await ch.open();
  await c.waitStats((s) => s.framesDecoded >= 20, 15000, '20 frames');
  await sleep(1000);
  const keyframes = async () => (await c.stats()).keyFramesDecoded;

  const before = await keyframes();
  await ch.send('MessageChannel', '{"msgType":"requestKeyframe"}');
  const sent = Date.now();
  await c.waitStats((s) => s.keyFramesDecoded > before, 1000, 'a keyframe within 1 s');
  assert.ok(Date.now() - sent <= scaled(1000));

  // Five requests 50 ms apart: the first at once, the rest folded into one more keyframe once
  // the minimum interval (300 ms) has passed (a request inside the interval is deferred, not
  // dropped). On a loaded machine the five can take longer than one interval to send, and each
  // further interval they span may add one more. A keyframe the browser asks for itself (a PLI
  // after a packet lost under load) comes on top.
  await sleep(1500);
  const start = await c.stats();
  const first = Date.now();
  let last = first;
  for (let i = 0; i < 5; i++) {
    await ch.send('MessageChannel', '{"msgType":"requestKeyframe"}');
    last = Date.now();
    await sleep(50);
  }
  await sleep(1500);
  const end = await c.stats();
  const asked = end.pliCount - start.pliCount;
  const got = end.keyFramesDecoded - start.keyFramesDecoded;
  const most = 2 + Math.floor((last - first) / 300) + asked;
  assert.ok(got >= 2 && got <= most,
    `${got} keyframes for five requests sent over ${last - first} ms and ${asked} PLIs (at most ${most})`);
});
