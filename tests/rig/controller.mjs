// A controller for OrvellaHost sessions: headless Chromium answers the host's offer, with the
// signalling carried by the service stand-in's Socket.IO server (tests/service/server.mjs,
// started in this process).
//
//   const c = await startController(service, { answerCodecs: ['VP9'] });
//   (maxMessageSize: the a=max-message-size its answer advertises; by default Chromium's own
//   choice, the smaller of the offer's and its 262,144, written as no attribute for 64 KiB)
//   await c.waitForHost();                 // the host's Socket.IO connection
//   c.grant({ sessionId: 's-1' });         // qvTandryStartRemoteResult to the host
//   await c.waitConnected();
//   await c.waitFrames(60);                // {framesDecoded, codec, width, height, ...}
//   await c.png('frame.png');              // one decoded frame
//   await c.waitSessionEnd(since, 2000);   // channels and transports closed within 2 s of since
//   await c.close();
//
// Every record the host sent is kept in c.received ({name, payload}) exactly as it arrived. What
// the page saw of its connection is kept in c.events ({type, at} with at in Date.now() time):
// connectionState changes ("state", with state), the host's channels ending ("channel-closed" and
// "channel-error", with label) and the SCTP and DTLS transports' states ("sctp-state",
// "dtls-state", with state).
import fs from 'node:fs';
import { launch } from './chromium.mjs';
import { scaled } from './time.mjs';

const PAGE = `<!doctype html><html><body style="margin:0;background:#000">
<video id="v" autoplay muted playsinline style="max-width:100vw;max-height:100vh"></video></body></html>`;

export async function startController(service, options = {}) {
  const browser = await launch();
  const page = await browser.newPage();
  await page.setContent(PAGE);
  const c = {
    browser,
    page,
    received: [],
    events: [],
    sockets: [],
    waiters: new Set(),
    errors: [],
    log: options.log ?? (() => {}),
  };
  const wake = () => {
    for (const w of [...c.waiters]) w();
  };
  c.until = (check, timeoutMs = 15000, what = 'condition') =>
    new Promise((resolve, reject) => {
      const tick = () => {
        let value;
        try {
          value = check();
        } catch (e) {
          c.waiters.delete(tick);
          clearTimeout(timer);
          return reject(e);
        }
        if (value) {
          c.waiters.delete(tick);
          clearTimeout(timer);
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        c.waiters.delete(tick);
        reject(new Error(`timed out waiting for ${what}`));
      }, scaled(timeoutMs));
      c.waiters.add(tick);
      tick();
    });

  page.on('pageerror', (e) => c.errors.push(String(e)));
  await page.exposeFunction('toTest', (msg) => {
    if (msg.type === 'answer') c.emitToHost('nativeWebRtcAnswer', relay(c.session, { sdp: { type: 'answer', sdp: msg.sdp } }));
    else if (msg.type === 'candidate') c.emitToHost('nativeWebRtcCandidate', relay(c.session, { candidate: msg.candidate }));
    else c.events.push({ ...msg, at: Date.now() });
    if (msg.type === 'state') c.state = msg.state;
    wake();
  });
  await page.evaluate(({ answerCodecs, maxMessageSize }) => {
    window.pc = null;
    window.startPc = () => {
      if (window.pc) window.pc.close();
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      pc.onicecandidate = (e) => {
        if (e.candidate) window.toTest({ type: 'candidate', candidate: e.candidate.toJSON() });
      };
      pc.onconnectionstatechange = () => window.toTest({ type: 'state', state: pc.connectionState });
      pc.ontrack = (e) => {
        const v = document.getElementById('v');
        v.srcObject = new MediaStream([e.track]);
      };
      pc.ondatachannel = (e) => {
        window.channels = window.channels || {};
        window.channels[e.channel.label] = e.channel;
        const label = e.channel.label;
        e.channel.addEventListener('close', () => window.toTest({ type: 'channel-closed', label }));
        e.channel.addEventListener('error', (ev) =>
          window.toTest({ type: 'channel-error', label, message: String(ev.error?.message ?? '') }),
        );
      };
    };
    // Offers and candidates are applied strictly in arrival order.
    let chain = Promise.resolve();
    const inOrder = (f) => (...args) => {
      const next = chain.then(() => f(...args));
      chain = next.catch(() => {});
      return next;
    };
    window.onOffer = inOrder(async (sdp) => {
      if (!window.pc) window.startPc();
      const pc = window.pc;
      await pc.setRemoteDescription({ type: 'offer', sdp });
      if (answerCodecs) {
        const caps = RTCRtpReceiver.getCapabilities('video').codecs.filter((k) =>
          answerCodecs.some((name) => k.mimeType.toLowerCase() === `video/${name.toLowerCase()}`),
        );
        for (const t of pc.getTransceivers()) if (t.receiver.track.kind === 'video') t.setCodecPreferences(caps);
      }
      const answer = await pc.createAnswer();
      if (maxMessageSize)
        answer.sdp = answer.sdp
          .replace(/a=max-message-size:\d+\r\n/g, '')
          .replace(/(a=sctp-port:\d+\r\n)/, `$1a=max-message-size:${maxMessageSize}\r\n`);
      await pc.setLocalDescription(answer);
      window.toTest({ type: 'answer', sdp: pc.localDescription.sdp });
      // The transports exist once the description with the data channels is applied.
      if (pc.sctp && !pc.sctpWatched) {
        pc.sctpWatched = true;
        const sctp = pc.sctp;
        sctp.addEventListener('statechange', () => window.toTest({ type: 'sctp-state', state: sctp.state }));
        sctp.transport.addEventListener('statechange', () =>
          window.toTest({ type: 'dtls-state', state: sctp.transport.state }),
        );
      }
    });
    window.onCandidate = inOrder(async (init) => {
      await window.pc.addIceCandidate(init);
    });
    window.videoStats = async () => {
      if (!window.pc) return null;
      const stats = await window.pc.getStats();
      let rtp = null;
      let pair = null;
      for (const s of stats.values()) {
        if (s.type === 'inbound-rtp' && s.kind === 'video') rtp = s;
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
      }
      if (!rtp) return null;
      const codec = rtp.codecId ? stats.get(rtp.codecId) : null;
      return {
        framesDecoded: rtp.framesDecoded || 0,
        keyFramesDecoded: rtp.keyFramesDecoded || 0,
        bytesReceived: rtp.bytesReceived || 0,
        packetsReceived: rtp.packetsReceived || 0,
        packetsLost: rtp.packetsLost || 0,
        framesPerSecond: rtp.framesPerSecond || 0,
        width: rtp.frameWidth || 0,
        height: rtp.frameHeight || 0,
        pliCount: rtp.pliCount || 0,
        codec: codec ? codec.mimeType : '',
        rttMs: pair && pair.currentRoundTripTime !== undefined ? pair.currentRoundTripTime * 1000 : null,
        at: Date.now(),
      };
    };
  }, { answerCodecs: options.answerCodecs ?? null, maxMessageSize: options.maxMessageSize ?? null });

  const onSocket = (socket) => {
    c.sockets.push(socket);
    socket.onAny((name, payload) => {
      c.received.push({ name, payload });
      const data = payload && typeof payload === 'object' && 'data' in payload ? payload.data : payload;
      if (name === 'nativeWebRtcOffer' && data?.sdp?.sdp) {
        c.offer = data;
        page.evaluate((sdp) => window.onOffer(sdp), data.sdp.sdp).catch((e) => c.errors.push(String(e)));
      } else if (name === 'nativeWebRtcCandidate' && data?.candidate) {
        page.evaluate((init) => window.onCandidate(init), data.candidate).catch((e) => c.errors.push(String(e)));
      }
      wake();
    });
    socket.on('disconnect', () => {
      c.sockets = c.sockets.filter((s) => s !== socket);
      wake();
    });
    wake();
  };
  service.io.on('connection', onSocket);
  for (const s of service.io.sockets.sockets.values()) onSocket(s);

  c.emitToHost = (name, payload) => {
    for (const s of c.sockets) s.emit(name, payload);
  };
  c.waitForHost = (timeoutMs = 20000) =>
    c.until(() => c.received.some((r) => r.name === 'qvTandryUpdateUser' || r.name === 'qvTandryJoin') || c.sockets.length > 0, timeoutMs, 'the host');

  // Grants a session to the host (the host offers).
  c.grant = (g = {}) => {
    c.session = {
      id: g.sessionId ?? 'session-1',
      token: g.token ?? 'session-token-1',
      socketId: g.socketId ?? 'host-socket',
      peerId: g.peerId ?? 'controller-socket',
      roomId: g.roomId ?? 'room-1',
    };
    page.evaluate(() => window.startPc()).catch((e) => c.errors.push(String(e)));
    c.emitToHost('qvTandryStartRemoteResult', {
      code: 0,
      msg: 'ok',
      message: 'ok',
      data: {
        sender: c.session.peerId,
        receiver: c.session.socketId,
        roomId: c.session.roomId,
        deskUserUuid: g.controller ?? 'controller-uuid',
        remoteDeskUserUuid: g.remote ?? 'host-uuid',
        maxBitrate: g.maxBitrate ?? 6000,
        maxFramerate: g.maxFramerate ?? 30,
        resolutionRatio: g.resolutionRatio ?? 1,
        audioContentHint: 'music',
        videoContentHint: 'text',
      },
      session: {
        id: c.session.id,
        token: c.session.token,
        socketId: c.session.socketId,
        peerId: c.session.peerId,
        offerer: g.offerer ?? true,
      },
    });
  };
  c.endSession = (reason = 'controller-left') =>
    c.emitToHost('qvTandrySessionEnded', { data: { sessionId: c.session.id, peerId: c.session.peerId, reason } });

  c.waitConnected = (timeoutMs = 20000) => c.until(() => c.state === 'connected', timeoutMs, 'the connected state');
  // Both of the host's channels open on the page.
  c.waitChannelsOpen = (timeoutMs = 20000) =>
    page.waitForFunction(
      () => window.channels?.MessageChannel?.readyState === 'open' && window.channels?.ImageTransfer?.readyState === 'open',
      null,
      { timeout: scaled(timeoutMs) },
    );
  // The first event of c.events from `since` on that `check` accepts, within the limit.
  c.waitEvent = (check, since, timeoutMs, what) =>
    c.until(() => c.events.find((e) => e.at >= since && check(e)), timeoutMs, what);
  // The end of the host's session as the page sees it, each within `limitMs` of `since`: both
  // channels closed, then the SCTP and DTLS transports. Resolves with one line per step and its time.
  c.waitSessionEnd = async (since, limitMs) => {
    const seen = [];
    for (const [type, match, what] of [
      ['channel-closed', (e) => e.label === 'MessageChannel', 'MessageChannel closed'],
      ['channel-closed', (e) => e.label === 'ImageTransfer', 'ImageTransfer closed'],
      ['sctp-state', (e) => e.state === 'closed', 'the SCTP transport closed'],
      ['dtls-state', (e) => e.state === 'closed', 'the DTLS transport closed'],
    ]) {
      const e = await c.waitEvent((x) => x.type === type && match(x), since, limitMs, `${what} on the page`);
      seen.push(`${what} +${e.at - since} ms`);
    }
    return seen;
  };
  c.stats = () => page.evaluate(() => window.videoStats());
  c.waitStats = async (check, timeoutMs = 15000, what = 'video stats') => {
    const deadline = Date.now() + scaled(timeoutMs);
    for (;;) {
      const s = await c.stats();
      if (s && check(s)) return s;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  c.waitFrames = (n, timeoutMs = 15000) => c.waitStats((s) => s.framesDecoded >= n, timeoutMs, `${n} decoded frames`);
  // A PNG of the video element's current picture at its own size.
  c.png = async (file) => {
    const base64 = await page.evaluate(() => {
      const v = document.getElementById('v');
      const canvas = document.createElement('canvas');
      canvas.width = v.videoWidth;
      canvas.height = v.videoHeight;
      canvas.getContext('2d').drawImage(v, 0, 0);
      return canvas.toDataURL('image/png').split(',')[1];
    });
    fs.writeFileSync(file, Buffer.from(base64, 'base64'));
    return file;
  };
  c.close = async () => {
    service.io.off('connection', onSocket);
    await browser.close().catch(() => {});
  };
  return c;
}

function relay(session, fields) {
  return {
    data: {
      sessionId: session.id,
      sessionToken: session.token,
      roomId: session.roomId,
      sender: session.peerId,
      receiver: session.socketId,
      isRemoteDesk: true,
      sdp: null,
      candidate: null,
      maxBitrate: null,
      maxFramerate: null,
      resolutionRatio: null,
      ...fields,
    },
  };
}
