// A Chromium WebRTC peer for the C++ tests. One JSON object per line on stdin (from the test) and
// on stdout (to the test). Messages the test sends:
//   {type:"start", role:"offerer"|"answerer", iceServers, iceTransportPolicy, label}
//                                  offerer: data-channel-only offer
//   {type:"offer"|"answer", sdp}   {type:"candidate", candidate, sdpMid, sdpMLineIndex, usernameFragment}
//                                  an offer may carry maxMessageSize: the a=max-message-size of the answer
//   {type:"send", label, text, origin?} | {type:"send", label, base64, origin?}
//   {type:"create-channel", label}  Chromium opens a channel of its own; replies {type:"created", label, id}
//   {type:"wait-video", frames}    replies {type:"video", framesDecoded, codec} once decoded
//   {type:"wait-nack", count}      replies {type:"nack", nackCount} once Chromium has sent that many
//   {type:"burst", label, sizes, rounds, binary}
//                                  for each size, `rounds` times: the message burstMessage(size, round)
//                                  and at once the small "small:<size>:<round>", then the text "end";
//                                  replies {type:"burst-done", refused:[{size, round, name}], maxMessageSize}
//                                  (a refused send is one whose send() threw)
//   {type:"vanish"}                Chromium is killed at once (its process group, SIGKILL): a peer
//                                  that goes without a word
// The page echoes every data-channel message on its channel (one longer than the peer takes,
// pc.sctp.maxMessageSize, is not echoed) and reports it as
//   {type:"message", label, origin, id, kind:"text"|"binary", length, fnv, text?}
// with fnv the FNV-1a hash (32 bits) of its bytes.
// origin is "local" for a channel Chromium created and "remote" for one the peer announced; the
// channel-open report carries both too. A "send" without origin uses the channel last seen.
// Also reported: {type:"channel-closed"|"channel-error", label, origin, message?} for each channel,
// {type:"state", state} for the connection, and {type:"sctp-state"|"dtls-state", state} for the
// data channels' SCTP transport and the DTLS transport under it.
import { readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { launch } from '../../../../tests/rig/chromium.mjs';

const out = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');

const browser = await launch();
const page = await browser.newPage();
page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
page.on('pageerror', (e) => out({ type: 'error', message: String(e) }));
await page.exposeFunction('toHost', out);

await page.evaluate(() => {
  const channels = new Map();
  let pc = null;
  const watch = (dc, origin) => {
    dc.binaryType = 'arraybuffer';
    channels.set(dc.label, dc);
    channels.set(`${origin}:${dc.label}`, dc);
    const opened = () => window.toHost({ type: 'channel-open', label: dc.label, origin, id: dc.id });
    if (dc.readyState === 'open') opened();
    else dc.onopen = opened;
    dc.onclose = () => window.toHost({ type: 'channel-closed', label: dc.label, origin });
    dc.onerror = (e) => window.toHost({ type: 'channel-error', label: dc.label, origin, message: String(e.error?.message ?? e) });
    dc.onmessage = (e) => {
      const text = typeof e.data === 'string';
      const bytes = text ? new TextEncoder().encode(e.data) : new Uint8Array(e.data);
      let fnv = 0x811c9dc5;
      for (const b of bytes) fnv = Math.imul(fnv ^ b, 0x01000193) >>> 0;
      const length = bytes.length;
      const report = { type: 'message', label: dc.label, origin, id: dc.id, kind: text ? 'text' : 'binary', length, fnv };
      if (text && length <= 256) report.text = e.data;
      window.toHost(report);
      if (length <= pc.sctp.maxMessageSize) dc.send(e.data);
    };
  };
  const poll = async (check, reply) => {
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      const stats = await pc.getStats();
      const found = check(stats);
      if (found) return window.toHost(found);
      await new Promise((r) => setTimeout(r, 100));
    }
    window.toHost({ type: reply, timeout: true });
  };
  // The SCTP transport exists once a description with data channels is applied.
  const watchTransports = () => {
    const sctp = pc.sctp;
    if (!sctp || sctp.onstatechange) return;
    sctp.onstatechange = () => window.toHost({ type: 'sctp-state', state: sctp.state });
    sctp.transport.onstatechange = () => window.toHost({ type: 'dtls-state', state: sctp.transport.state });
  };
  // The same text as burst_message() of the C++ side: "<size>:<round>:" and then the letters
  // a..z over and over, `size` bytes in all.
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  const burstMessage = (size, round) => {
    const head = `${size}:${round}:`;
    const fill = letters.repeat(Math.ceil(size / letters.length) + 1);
    return head + fill.slice(0, size - head.length);
  };
  const inbound = (stats) => [...stats.values()].find((s) => s.type === 'inbound-rtp' && s.kind === 'video');

  window.fromHost = async (msg) => {
    if (msg.type === 'start') {
      pc = new RTCPeerConnection({
        iceServers: msg.iceServers || [],
        iceTransportPolicy: msg.iceTransportPolicy || 'all',
      });
      pc.onicecandidate = (e) => {
        if (e.candidate) window.toHost({ type: 'candidate', ...e.candidate.toJSON() });
      };
      pc.onconnectionstatechange = () => window.toHost({ type: 'state', state: pc.connectionState });
      pc.ondatachannel = (e) => watch(e.channel, 'remote');
      pc.ontrack = () => window.toHost({ type: 'track' });
      if (msg.role === 'offerer') {
        watch(pc.createDataChannel(msg.label), 'local');
        await pc.setLocalDescription(await pc.createOffer());
        watchTransports();
        window.toHost({ type: 'offer', sdp: pc.localDescription.sdp });
      }
    } else if (msg.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
      const answer = await pc.createAnswer();
      // Chromium's answer advertises the smaller of the offer's limit and its own; told to, it
      // advertises its own receive limit (its offers' value) instead.
      if (msg.maxMessageSize)
        answer.sdp = answer.sdp
          .replace(/a=max-message-size:\d+\r\n/g, '')
          .replace(/(a=sctp-port:\d+\r\n)/, `$1a=max-message-size:${msg.maxMessageSize}\r\n`);
      await pc.setLocalDescription(answer);
      watchTransports();
      window.toHost({ type: 'answer', sdp: pc.localDescription.sdp });
    } else if (msg.type === 'answer') {
      await pc.setRemoteDescription(msg);
      watchTransports();
    } else if (msg.type === 'candidate') {
      const { type, ...init } = msg;
      await pc.addIceCandidate(init);
    } else if (msg.type === 'send') {
      const dc = channels.get(msg.origin ? `${msg.origin}:${msg.label}` : msg.label);
      if (msg.text !== undefined) dc.send(msg.text);
      else dc.send(Uint8Array.from(atob(msg.base64), (c) => c.charCodeAt(0)));
    } else if (msg.type === 'create-channel') {
      const dc = pc.createDataChannel(msg.label);
      watch(dc, 'local');
      window.toHost({ type: 'created', label: dc.label, id: dc.id });
    } else if (msg.type === 'burst') {
      const dc = channels.get(msg.label);
      const refused = [];
      // Room for a pair before each: the pair itself goes out back to back.
      const room = 1 << 20;
      dc.bufferedAmountLowThreshold = room;
      for (const size of msg.sizes) {
        for (let round = 0; round < msg.rounds; round++) {
          if (dc.bufferedAmount > room) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
          const text = burstMessage(size, round);
          try {
            dc.send(msg.binary ? new TextEncoder().encode(text) : text);
          } catch (e) {
            refused.push({ size, round, name: e.name });
          }
          dc.send(`small:${size}:${round}`);
        }
      }
      dc.send('end');
      window.toHost({ type: 'burst-done', refused, maxMessageSize: pc.sctp ? pc.sctp.maxMessageSize : null });
    } else if (msg.type === 'wait-video') {
      poll((stats) => {
        const rtp = inbound(stats);
        if (!rtp || (rtp.framesDecoded || 0) < msg.frames) return null;
        const codec = stats.get(rtp.codecId);
        return { type: 'video', framesDecoded: rtp.framesDecoded, codec: codec ? codec.mimeType : '' };
      }, 'video');
    } else if (msg.type === 'wait-nack') {
      poll((stats) => {
        const rtp = inbound(stats);
        if (!rtp || (rtp.nackCount || 0) < msg.count) return null;
        return { type: 'nack', nackCount: rtp.nackCount };
      }, 'nack');
    }
  };
});

out({ type: 'ready' });

// Playwright starts Chromium in a process group of its own, led by the browser process: the one
// whose command line names our profile folder and is no child process's (no --type=).
function vanish() {
  const profile = `--user-data-dir=${browser.profileDir}`;
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let args;
    try {
      args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;  // gone meanwhile
    }
    if (!args.includes(profile) || args.some((a) => a.startsWith('--type='))) continue;
    process.kill(-Number(pid), 'SIGKILL');
    out({ type: 'vanished' });
    return;
  }
  out({ type: 'error', message: 'the browser process was not found' });
}

// Messages are handled one after the other, in the order the test sent them.
let queue = Promise.resolve();
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const msg = JSON.parse(line);
  if (msg.type === 'close') break;
  if (msg.type === 'vanish') {
    queue = queue.then(vanish);
    break;
  }
  queue = queue
    .then(() => page.evaluate((m) => window.fromHost(m), msg))
    .catch((e) => out({ type: 'error', message: String(e) }));
}
await queue;
await browser.close().catch(() => {});
