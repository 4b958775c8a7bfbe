// The demo behind scripts/demo: streams an Xvfb desktop with a moving test application from
// OrvellaHost to a browser, all on this machine.
//   node demo.mjs            headless Chromium watches; prints what it saw, saves a PNG, exits 0
//   node demo.mjs --watch    prints a loopback address of a viewer page for your own browser
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startRig } from './session_rig.mjs';

const watch = process.argv.includes('--watch');
const outDir = process.env.ORVELLA_DEMO_DIR ?? process.cwd();
const say = (line) => process.stdout.write(`${line}\n`);
const note = (line) => process.stdout.write(`  . ${line}\n`);

async function headless() {
  say('Orvella demo: OrvellaHost streams an Xvfb desktop to headless Chromium (nothing leaves this machine)');
  const rig = await startRig({ log: note });
  let failed = null;
  try {
    const c = rig.controller;
    c.grant({ resolutionRatio: 1, maxBitrate: 6000, maxFramerate: 30 });
    note('session granted; waiting for the peer connection');
    await c.waitConnected(60000);
    note('connected; waiting for decoded video');
    await c.waitFrames(30, 60000);
    const a = await c.stats();
    await new Promise((r) => setTimeout(r, 2000));
    const b = await c.stats();
    const seconds = (b.at - a.at) / 1000;
    const fps = (b.framesDecoded - a.framesDecoded) / seconds;
    const kbps = ((b.bytesReceived - a.bytesReceived) * 8) / seconds / 1000;
    fs.mkdirSync(outDir, { recursive: true });
    const png = await c.png(path.join(outDir, 'orvella-demo-frame.png'));
    const size = fs.statSync(png).size;
    if (size < 1000) throw new Error(`the saved frame is suspiciously small (${size} bytes)`);
    say('');
    say(`  codec        ${b.codec.replace('video/', '')}`);
    say(`  resolution   ${b.width}x${b.height}`);
    say(`  frames/s     ${fps.toFixed(1)}`);
    say(`  bitrate      ${kbps.toFixed(0)} kbit/s`);
    say(`  round trip   ${b.rttMs === null ? 'n/a' : `${b.rttMs.toFixed(1)} ms`}`);
    say(`  keyframes    ${b.keyFramesDecoded} decoded (${b.framesDecoded} frames in all, ${b.packetsLost} packets lost)`);
    say(`  frame saved  ${png}`);
    say('');
    if (b.framesDecoded <= a.framesDecoded) throw new Error('the video stopped');
  } catch (e) {
    failed = e;
  }
  note('stopping');
  await rig.stop();
  if (failed) {
    process.stderr.write(`demo failed: ${failed.message}\n--- host output ---\n${rig.hostOut}\n${rig.hostErr}\n`);
    process.exit(1);
  }
  say('Demo finished cleanly.');
  process.exit(0);
}

const VIEWER = `<!doctype html><html><head><meta charset="utf-8"><title>Orvella viewer</title>
<style>body{margin:0;background:#111;color:#ccc;font:14px sans-serif}video{display:block;max-width:100vw;max-height:92vh;margin:auto}
#s{padding:4px 8px}</style></head><body><div id="s">connecting...</div><video id="v" autoplay muted playsinline></video>
<script>
const s = document.getElementById('s');
const pc = new RTCPeerConnection({ iceServers: [] });
pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
pc.onconnectionstatechange = () => { s.textContent = 'connection: ' + pc.connectionState; };
pc.onicecandidate = (e) => { if (e.candidate) fetch('/candidate', { method: 'POST', body: JSON.stringify(e.candidate.toJSON()) }); };
const events = new EventSource('/events');
let chain = Promise.resolve();
events.onmessage = (m) => { chain = chain.then(() => handle(JSON.parse(m.data))).catch((e) => console.error(e)); };
const handle = async (msg) => {
  if (msg.type === 'offer') {
    await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    fetch('/answer', { method: 'POST', body: pc.localDescription.sdp });
  } else if (msg.type === 'candidate') {
    await pc.addIceCandidate(msg.candidate);
  }
};
// The viewer's input goes to the host over its MessageChannel: pointer positions per mille of
// the picture, clicks, the wheel and keys (printable characters as text, the rest by name).
let channel = null;
const send = (msgType, data) => { if (channel && channel.readyState === 'open') channel.send(JSON.stringify({ msgType, data })); };
const say = (data) => send('qvTandryBehavior', data);
pc.ondatachannel = (e) => {
  if (e.channel.label !== 'MessageChannel') return;
  channel = e.channel;
  channel.onopen = () => send('remoteControllerState', { visible: true, video: true });
};
setInterval(() => send('remoteControllerState', { visible: document.visibilityState === 'visible', video: true }), 10000);
const v = document.getElementById('v');
const at = (e) => {
  const r = v.getBoundingClientRect();
  const clamp = (n) => Math.max(0, Math.min(1000, Math.round(n)));
  return { x: clamp(((e.clientX - r.left) / r.width) * 1000), y: clamp(((e.clientY - r.top) / r.height) * 1000) };
};
// Moves go out at most every 30 ms; the last one of a burst is sent when its 30 ms are up, so
// that the pointer ends where the viewer's did. A press or release carries its own position
// and drops a move still waiting.
let lastMove = 0;
let pendingMove = null;
let moveTimer = 0;
const sendMove = () => {
  moveTimer = 0;
  lastMove = Date.now();
  say({ type: 'mouseMove', ...pendingMove });
  pendingMove = null;
};
const dropMove = () => {
  clearTimeout(moveTimer);
  moveTimer = 0;
  pendingMove = null;
};
v.addEventListener('mousemove', (e) => {
  pendingMove = at(e);
  if (moveTimer) return;
  const wait = 30 - (Date.now() - lastMove);
  if (wait <= 0) sendMove();
  else moveTimer = setTimeout(sendMove, wait);
});
v.addEventListener('mousedown', (e) => {
  v.focus();
  dropMove();
  if (e.button === 0) say({ type: 'pressButtonLeft', ...at(e) });
  else if (e.button === 2) say({ type: 'pressButtonRight', ...at(e) });
});
v.addEventListener('mouseup', (e) => {
  dropMove();
  if (e.button === 0) say({ type: 'releaseButtonLeft', ...at(e) });
  else if (e.button === 2) say({ type: 'releaseButtonRight', ...at(e) });
});
v.addEventListener('contextmenu', (e) => e.preventDefault());
v.addEventListener('wheel', (e) => {
  e.preventDefault();
  say({ type: e.deltaY < 0 ? 'scrollUp' : 'scrollDown', ...at(e), amount: 1 });
}, { passive: false });
v.tabIndex = 0;
const printable = (e) => e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey;
v.addEventListener('keydown', (e) => {
  e.preventDefault();
  if (printable(e)) say({ type: 'keyboardType', text: e.key });
  else say({ type: 'keyboardPress', key: [e.key.toLowerCase()] });
});
v.addEventListener('keyup', (e) => {
  e.preventDefault();
  if (!printable(e)) say({ type: 'keyboardRelease', key: [e.key.toLowerCase()] });
});
window.addEventListener('blur', () => say({ type: 'releaseAll' }));
setInterval(async () => {
  const st = await pc.getStats();
  for (const r of st.values()) if (r.type === 'inbound-rtp' && r.kind === 'video')
    s.textContent = 'connection: ' + pc.connectionState + ' | ' + (r.frameWidth||0) + 'x' + (r.frameHeight||0) +
      ' | ' + (r.framesPerSecond||0) + ' fps | ' + (r.framesDecoded||0) + ' frames';
}, 1000);
</script></body></html>`;

async function watchMode() {
  say('Orvella demo (--watch): OrvellaHost streams an Xvfb desktop to the viewer page below');
  const rig = await startRig({ log: note, controller: false, hostLocalAddresses: false });
  const clients = new Set();
  let backlog = [];
  const push = (msg) => {
    const line = `data: ${JSON.stringify(msg)}\n\n`;
    if (clients.size === 0) backlog.push(line);
    for (const res of clients) res.write(line);
  };
  const session = { id: 'watch-1', token: 'watch-token', socketId: 'host-socket', peerId: 'viewer', roomId: 'watch-room' };
  const hostSockets = new Set();
  const toHost = (name, fields) => {
    for (const s of hostSockets)
      s.emit(name, {
        data: {
          sessionId: session.id, sessionToken: session.token, roomId: session.roomId, sender: session.peerId,
          receiver: session.socketId, isRemoteDesk: true, sdp: null, candidate: null, maxBitrate: null,
          maxFramerate: null, resolutionRatio: null, ...fields,
        },
      });
  };
  rig.service.io.on('connection', (socket) => {
    hostSockets.add(socket);
    socket.on('disconnect', () => hostSockets.delete(socket));
    socket.on('nativeWebRtcOffer', (p) => push({ type: 'offer', sdp: p.data.sdp.sdp }));
    socket.on('nativeWebRtcCandidate', (p) => push({ type: 'candidate', candidate: p.data.candidate }));
  });
  const grant = () => {
    backlog = [];
    for (const s of hostSockets)
      s.emit('qvTandryStartRemoteResult', {
        code: 0, msg: 'ok', message: 'ok',
        data: { sender: session.peerId, receiver: session.socketId, roomId: session.roomId, deskUserUuid: 'viewer',
          remoteDeskUserUuid: 'host', maxBitrate: 6000, maxFramerate: 30, resolutionRatio: 1,
          audioContentHint: 'music', videoContentHint: 'text' },
        session: { id: session.id, token: session.token, socketId: session.socketId, peerId: session.peerId, offerer: true },
      });
  };
  const body = (req) => new Promise((r) => { let b = ''; req.on('data', (d) => (b += d)); req.on('end', () => r(b)); });
  const server = http.createServer(async (req, res) => {
    if (req.method === 'GET' && req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      return res.end(VIEWER);
    }
    if (req.method === 'GET' && req.url === '/events') {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      clients.add(res);
      req.on('close', () => clients.delete(res));
      grant();  // every viewer that opens the page gets a fresh session
      return;
    }
    if (req.method === 'POST' && req.url === '/answer') {
      toHost('nativeWebRtcAnswer', { sdp: { type: 'answer', sdp: await body(req) } });
      return res.end('ok');
    }
    if (req.method === 'POST' && req.url === '/candidate') {
      toHost('nativeWebRtcCandidate', { candidate: JSON.parse(await body(req)) });
      return res.end('ok');
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  await new Promise((r) => setTimeout(r, 1500));
  say('');
  say(`  Open http://127.0.0.1:${server.address().port}/ in a browser on this machine to watch.`);
  say('  Click the picture to control the desktop (mouse, wheel, keys). Press Ctrl+C to stop.');
  say('');
  const stop = async () => {
    note('stopping');
    server.close();
    for (const res of clients) res.end();
    await rig.stop();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (watch) await watchMode();
else await headless();
