// A DOM viewer in headless Chromium for the C++ tests: it offers ov-control-v1 and speaks the
// control channel's framing. One JSON object per line on stdin and stdout.
//   in:  {type:"start"}                      -> {type:"offer", sdp}
//        {type:"answer", sdp, candidates}
//        {type:"send", value}                 a JSON message, framed (ids from 1)
//        {type:"raw", text}                   one data-channel text as it is
//        {type:"binary", size}                one binary data-channel message
//        {type:"close-channel"}
//        {type:"latency", on}                 collect Date.now() - timestamp of each page event
//        {type:"latency-report"}              -> {type:"latency", samples, kinds}
//        {type:"quiet", on}                   no "message" line for page events (they still count)
//   out: {type:"open"} {type:"closed"} {type:"message", id, value, frames}
//        {type:"state", state}                the DOM connection's connectionState, on each change
//        {type:"transport", which, state}     its SCTP ("sctp") or DTLS ("dtls") transport's state, on each change
//        {type:"binary", id, length, ok}      a joined binary message (ok: bytes as the test made them)
//        {type:"packet", id, message, images} a joined binary message read as a media packet: 4 bytes of
//                                             JSON length (big-endian), the JSON, then its PNGs in order;
//                                             images: [{index, length, png}] (png: the PNG signature)
//        {type:"video", event, ...}           a page's canvas-video offer, answered by the viewer:
//                                             "answered", then "decoded" with framesDecoded > 0;
//                                             "state" on each connection state, "stopped" on the page's stop
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launch } from '../../../../tests/rig/chromium.mjs';

const out = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const browser = await launch();
const page = await browser.newPage();
page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
page.on('pageerror', (e) => out({ type: 'error', message: String(e) }));
await page.exposeFunction('toTest', out);
// The channel's framing, shared with the page demo's viewer.
await page.addScriptTag({ path: fileURLToPath(new URL('../../../../tests/rig/dom-channel.js', import.meta.url)) });

await page.evaluate(() => {
  let pc = null;
  let dc = null;
  let framed = null;
  const pattern = (i) => (i * 7 + 3) & 0xff;
  const latency = { on: false, samples: [], kinds: {} };
  let quiet = false;

  const sendValue = (value) => framed.send(value);

  // The page's canvas video: answered here as the workspace's viewer does, reported ready once a
  // frame shows, and its decoded frames read from the receiver's statistics.
  const videos = new Map();
  const onVideo = (target, m) => {
    const reply = (signal) => sendValue({ type: 'application-input', id: target,
      command: { type: 'canvas-video', stream: m.stream, id: m.id, signal } });
    if (m.signal.kind === 'offer') {
      const peer = new RTCPeerConnection({ iceServers: [] });
      videos.set(m.id, peer);
      peer.onconnectionstatechange = () =>
        window.toTest({ type: 'video', event: 'state', id: m.id, state: peer.connectionState });
      peer.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate) reply({ kind: 'ice', candidate: { candidate: e.candidate.candidate,
          sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex, usernameFragment: e.candidate.usernameFragment } });
      };
      peer.ontrack = (e) => {
        const track = (m.signal.tracks || []).find((t) => t.mid === e.transceiver.mid);
        const video = document.createElement('video');
        video.muted = true;
        video.srcObject = new MediaStream([e.track]);
        document.body.append(video);
        video.requestVideoFrameCallback(() => { if (track) reply({ kind: 'ready', nodeId: track.surface.nodeId }); });
        video.play().catch(() => {});
        const poll = setInterval(async () => {
          if (peer.connectionState === 'closed') return clearInterval(poll);
          const stats = await peer.getStats();
          for (const r of stats.values()) {
            if (r.type === 'inbound-rtp' && r.kind === 'video' && r.framesDecoded > 0) {
              clearInterval(poll);
              window.toTest({ type: 'video', event: 'decoded', id: m.id, stream: m.stream, framesDecoded: r.framesDecoded });
            }
          }
        }, 200);
      };
      (async () => {
        await peer.setRemoteDescription({ type: 'offer', sdp: m.signal.sdp });
        await peer.setLocalDescription(await peer.createAnswer());
        reply({ kind: 'answer', sdp: peer.localDescription.sdp });
        window.toTest({ type: 'video', event: 'answered', id: m.id, stream: m.stream, tracks: (m.signal.tracks || []).length });
      })().catch((e) => window.toTest({ type: 'error', message: 'canvas video: ' + e }));
    } else if (m.signal.kind === 'ice' && videos.has(m.id)) {
      videos.get(m.id).addIceCandidate(m.signal.candidate).catch(() => {});
    } else if (m.signal.kind === 'stop' && videos.has(m.id)) {
      window.toTest({ type: 'video', event: 'stopped', id: m.id });
      videos.get(m.id).close();
      videos.delete(m.id);
    }
  };

  const onValue = (id, count, value) => {
    const inner = value && value.type === 'application-message' ? value.message : null;
    if (inner && inner.type === 'canvas-video' && inner.signal) onVideo(value.id, inner);
    if (inner && inner.type === 'event') {
      if (latency.on) {
        const now = Date.now();
        try {
          const event = typeof inner.event === 'string' ? JSON.parse(inner.event) : inner.event;
          if (event && typeof event.timestamp === 'number') {
            latency.samples.push(now - event.timestamp);
            latency.kinds[event.type] = (latency.kinds[event.type] || 0) + 1;
          }
        } catch {}
      }
      if (quiet) return;
    }
    window.toTest({ type: 'message', id, frames: count, value });
  };

  // A joined binary message: its bytes checked against the pattern of the test's own binary
  // messages, and read as a media packet.
  const onBinary = (id, chunks, length) => {
    let ok = true, i = 0;
    for (const p of chunks) for (const b of p) { if (b !== pattern(i)) ok = false; i++; }
    window.toTest({ type: 'binary', id, length, ok });
    const packet = window.ovChannel.readPacket(window.ovChannel.join(chunks, length));
    if (packet) {
      const images = packet.images.map(({ index, length, png }) => ({ index, length, png }));
      window.toTest({ type: 'packet', id, message: packet.message, images, rest: packet.rest });
    }
  };
  const onMessage = window.ovChannel.receiver({
    text: onValue,
    binary: onBinary,
    fault: (message) => window.toTest({ type: 'error', message }),
  });

  window.fromTest = async (msg) => {
    if (msg.type === 'start') {
      pc = new RTCPeerConnection({ iceServers: msg.iceServers || [] });
      const peer = pc;
      peer.onconnectionstatechange = () => window.toTest({ type: 'state', state: peer.connectionState });
      dc = pc.createDataChannel('ov-control-v1');
      dc.binaryType = 'arraybuffer';
      dc.onopen = () => window.toTest({ type: 'open' });
      dc.onclose = () => window.toTest({ type: 'closed' });
      dc.onmessage = onMessage;
      framed = window.ovChannel.sender(dc);
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      window.toTest({ type: 'offer', sdp: pc.localDescription.sdp });
    } else if (msg.type === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
      const sctp = pc.sctp;
      if (sctp) {
        sctp.onstatechange = () => window.toTest({ type: 'transport', which: 'sctp', state: sctp.state });
        sctp.transport.onstatechange = () => window.toTest({ type: 'transport', which: 'dtls', state: sctp.transport.state });
      }
      for (const c of msg.candidates || []) await pc.addIceCandidate(c);
    } else if (msg.type === 'send') {
      sendValue(msg.value);
    } else if (msg.type === 'latency') {
      latency.on = !!msg.on;
      latency.samples = [];
      latency.kinds = {};
    } else if (msg.type === 'latency-report') {
      window.toTest({ type: 'latency', samples: latency.samples, kinds: latency.kinds });
    } else if (msg.type === 'quiet') {
      quiet = !!msg.on;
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
