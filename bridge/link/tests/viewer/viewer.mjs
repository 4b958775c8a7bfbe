// A DOM viewer in headless Chromium for the C++ tests: it offers ov-control-v1 and speaks the
// control channel's framing. One JSON object per line on stdin and stdout.
//   in:  {type:"start"}                      -> {type:"offer", sdp}
//        {type:"answer", sdp, candidates}
//        {type:"send", value}                 a JSON message, framed (ids from 1)
//        {type:"raw", text}                   one data-channel text as it is
//        {type:"binary", size}                one binary data-channel message
//        {type:"close-channel"}
//   out: {type:"open"} {type:"closed"} {type:"message", id, value, frames}
//        {type:"binary", id, length, ok}      a joined binary message (ok: bytes as the test made them)
import { createInterface } from 'node:readline';
import { launch } from '../../../../tests/rig/chromium.mjs';

const out = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const browser = await launch();
const page = await browser.newPage();
page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
page.on('pageerror', (e) => out({ type: 'error', message: String(e) }));
await page.exposeFunction('toTest', out);

await page.evaluate(() => {
  let pc = null;
  let dc = null;
  let nextId = 1;
  const text = { id: null, parts: [], count: 0 };
  const chunks = new Map();

  // Pieces of at most 8000 UTF-16 units, never inside a surrogate pair.
  const split = (s) => {
    const pieces = [];
    let at = 0;
    do {
      let end = Math.min(s.length, at + 8000);
      if (end < s.length && end > at && s.charCodeAt(end - 1) >= 0xd800 && s.charCodeAt(end - 1) < 0xdc00) end -= 1;
      pieces.push(s.slice(at, end));
      at = end;
    } while (at < s.length);
    return pieces;
  };
  const pattern = (i) => (i * 7 + 3) & 0xff;

  const onMessage = (e) => {
    if (typeof e.data === 'string') {
      const [id, index, count, data] = JSON.parse(e.data);
      if (index === 0) { text.id = id; text.parts = []; text.count = count; }
      text.parts.push(data);
      if (text.parts.length === count) {
        window.toTest({ type: 'message', id, frames: count, value: JSON.parse(text.parts.join('')) });
      }
      return;
    }
    const view = new DataView(e.data);
    const id = view.getUint32(0), index = view.getUint32(4), count = view.getUint32(8);
    let m = chunks.get(id);
    if (!m) { m = { parts: [], length: 0 }; chunks.set(id, m); }
    if (index !== m.parts.length) window.toTest({ type: 'error', message: `chunk ${index} of ${id} out of order` });
    const payload = new Uint8Array(e.data, 12);
    m.parts.push(payload);
    m.length += payload.length;
    if (m.parts.length === count) {
      let ok = true, i = 0;
      for (const p of m.parts) for (const b of p) { if (b !== pattern(i)) ok = false; i++; }
      chunks.delete(id);
      window.toTest({ type: 'binary', id, length: m.length, ok });
    }
  };

  window.fromTest = async (msg) => {
    if (msg.type === 'start') {
      pc = new RTCPeerConnection({ iceServers: msg.iceServers || [] });
      dc = pc.createDataChannel('ov-control-v1');
      dc.binaryType = 'arraybuffer';
      dc.onopen = () => window.toTest({ type: 'open' });
      dc.onclose = () => window.toTest({ type: 'closed' });
      dc.onmessage = onMessage;
      nextId = 1;
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      window.toTest({ type: 'offer', sdp: pc.localDescription.sdp });
    } else if (msg.type === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
      for (const c of msg.candidates || []) await pc.addIceCandidate(c);
    } else if (msg.type === 'send') {
      const pieces = split(JSON.stringify(msg.value));
      const id = nextId++;
      pieces.forEach((p, i) => dc.send(JSON.stringify([id, i, pieces.length, p])));
    } else if (msg.type === 'raw') {
      dc.send(msg.text);
    } else if (msg.type === 'binary') {
      dc.send(new Uint8Array(msg.size));
    } else if (msg.type === 'close-channel') {
      dc.close();
    }
  };
});

out({ type: 'ready' });
let queue = Promise.resolve();
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const msg = JSON.parse(line);
  if (msg.type === 'quit') break;
  queue = queue.then(() => page.evaluate((m) => window.fromTest(m), msg)).catch((e) => out({ type: 'error', message: String(e) }));
}
await queue;
await browser.close();
