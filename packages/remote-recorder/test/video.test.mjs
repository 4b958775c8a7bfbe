// Canvas video end to end: the recorder in one page offers its changing canvas,
// a second page plays the viewer, and the test relays the signalling the way
// the desktop does, running the desktop's check on every message.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { validateVideoMessage, VIDEO_DIRECTIONS } from "../../remote-protocol/src/index.js";
import { bundle } from "../scripts/build.mjs";
import { nodeIdIn, openPage, serve, shippedBundle, startBrowser } from "./harness.mjs";

const READY_MS = 1500;

const PAGES = {
  "/canvas": `<!doctype html><title>canvas</title><style>body{margin:0}canvas{position:absolute;left:20px;top:20px}</style>
    <canvas id=cv width=160 height=120></canvas>
    <canvas id=still width=40 height=40 style="left:300px"></canvas>
    <script>
      const cv = document.getElementById('cv').getContext('2d');
      let n = 0;
      (function paint() { n++; cv.fillStyle = 'rgb(' + (n * 7 % 256) + ',80,' + (255 - n % 256) + ')'; cv.fillRect(0, 0, 160, 120);
        requestAnimationFrame(paint); })();
      const still = document.getElementById('still').getContext('2d');
      still.fillStyle = '#123456'; still.fillRect(0, 0, 40, 40);
    </script>`,
  "/exclusions": `<!doctype html><title>exclusions</title><style>body{margin:0}canvas{position:absolute;top:0}</style>
    <canvas id=good width=40 height=40 style="left:0"></canvas>
    <canvas id=clear width=40 height=40 style="left:50px"></canvas>
    <canvas id=round width=40 height=40 style="left:100px;border-radius:4px"></canvas>
    <canvas id=faded width=40 height=40 style="left:150px;opacity:0.9"></canvas>
    <canvas id=padded width=40 height=40 style="left:200px;padding:1px"></canvas>
    <canvas id=covered width=40 height=40 style="left:250px"></canvas>
    <div style="position:absolute;left:285px;top:35px;width:4px;height:4px;background:#000"></div>
    <div class=rr-block><canvas id=blocked width=40 height=40 style="left:300px"></canvas></div>
    <canvas id=g2 width=40 height=40 style="left:350px"></canvas>
    <canvas id=g3 width=40 height=40 style="left:400px"></canvas>
    <canvas id=g4 width=40 height=40 style="left:450px"></canvas>
    <canvas id=g5 width=40 height=40 style="left:500px"></canvas>
    <canvas id=huge width=1100 height=1000 style="left:0;top:60px"></canvas>
    <script>
      let n = 0;
      (function paint() { n++;
        for (const c of document.querySelectorAll('canvas')) { const g = c.getContext('2d');
          g.clearRect(0, 0, c.width, c.height);
          g.fillStyle = c.id === 'clear' ? 'rgba(10,20,' + (n % 256) + ',0.5)' : 'rgb(' + (n * 5 % 256) + ',30,60)';
          g.fillRect(0, 0, c.width, c.height); }
        requestAnimationFrame(paint); })();
    </script>`,
  "/viewer": `<!doctype html><title>viewer</title><script>
    window.viewer = {
      peer: null, outbox: [], tracks: [], live: [],
      async offer(message) {
        const peer = this.peer = new RTCPeerConnection({ iceServers: [] });
        const base = { type: 'canvas-video', stream: message.stream, id: message.id };
        peer.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) this.outbox.push({ ...base, signal: { kind: 'ice',
          candidate: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex,
                       usernameFragment: e.candidate.usernameFragment } } }); };
        this.tracks = message.signal.tracks;
        peer.ontrack = (e) => {
          const track = this.tracks.find((t) => t.mid === e.transceiver.mid);
          const video = document.createElement('video');
          video.muted = true; video.srcObject = new MediaStream([e.track]); document.body.append(video);
          video.requestVideoFrameCallback(() => { this.live.push(track.surface.nodeId);
            if (this.sendReady) this.outbox.push({ ...base, signal: { kind: 'ready', nodeId: track.surface.nodeId } }); });
          video.play();
        };
        await peer.setRemoteDescription({ type: 'offer', sdp: message.signal.sdp });
        const answer = await peer.createAnswer();
        await peer.setLocalDescription(answer);
        this.outbox.push({ ...base, signal: { kind: 'answer', sdp: peer.localDescription.sdp } });
        return true;
      },
      async ice(message) { await this.peer.addIceCandidate(message.signal.candidate); return true; },
      take() { const out = this.outbox; this.outbox = []; return out; },
    };</script>`,
};

let browser;
let server;

before(async () => {
  server = await serve(PAGES);
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const videoOf = (p) => p.of("canvas-video");

// Relays page and viewer messages until `await done()` holds or `ms` pass;
// every message must pass the desktop's check for its direction.
async function relay(capture, viewer, { sendReady = true, answer = true }, done, ms) {
  await viewer.evaluate(`window.viewer.sendReady = ${sendReady}; true`);
  let seen = 0;
  const deadline = Date.now() + ms;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error("canvas video did not reach the expected state in time");
    const fromPage = videoOf(capture).slice(seen);
    seen += fromPage.length;
    for (const m of fromPage) {
      assert.equal(validateVideoMessage(m, VIDEO_DIRECTIONS.pageToViewer), null, JSON.stringify(m).slice(0, 200));
      if (!answer) continue;
      if (m.signal.kind === "offer") await viewer.evaluate(`window.viewer.offer(${JSON.stringify(m)})`);
      else if (m.signal.kind === "ice") await viewer.evaluate(`window.viewer.ice(${JSON.stringify(m)})`);
    }
    for (const m of await viewer.evaluate("window.viewer.take()")) {
      assert.equal(validateVideoMessage(m, VIDEO_DIRECTIONS.viewerToPage), null);
      assert.equal(await capture.evaluate(`Promise.resolve(window.__ovBridge?.video(${JSON.stringify(m)})).then(()=>true)`), true);
    }
    await capture.sleep(50);
  }
}

const surfaceIds = async (capture) => (await capture.evaluate("window.__ovBridge.surfaces()")).surfaces.map((s) => s.nodeId);
const offers = (capture) => videoOf(capture).filter((m) => m.signal.kind === "offer");
const stops = (capture) => videoOf(capture).filter((m) => m.signal.kind === "stop");

async function session(code, body) {
  const capture = await openPage(browser, server.url("/canvas"));
  const viewer = await openPage(browser, server.url("/viewer"));
  try {
    const stream = await capture.inject(code);
    const offer = await capture.waitFor(() => offers(capture)[0], 8000, "an offer");
    await body({ capture, viewer, stream, offer });
  } finally {
    await viewer.close();
    await capture.close();
  }
}

test("offer, answer, ready: the changing canvas leaves the surface list, the still one stays", async () => {
  await session(await shippedBundle(), async ({ capture, viewer, stream, offer }) => {
    assert.equal(offer.stream, stream);
    assert.equal(offer.signal.stun, null);
    assert.equal(offer.signal.tracks.length, 1, "only the changing canvas is offered");
    const canvasId = offer.signal.tracks[0].surface.nodeId;
    assert.ok((await surfaceIds(capture)).includes(canvasId), "listed until the viewer reports it ready");
    await relay(capture, viewer, {}, async () => !(await surfaceIds(capture)).includes(canvasId), 15000);
    assert.equal((await surfaceIds(capture)).length, 1, "the still canvas keeps its snapshots");
    // Bad commands make the call fail; the video goes on.
    await assert.rejects(capture.evaluate(`window.__ovBridge.video({type: "canvas-video", stream: "${stream}", id: "${offer.id}", signal: {kind: "offer"}})`));
    assert.equal(stops(capture).length, 0);
    // Stopping the recorder ends the video without another message.
    const before = capture.messages.length;
    await capture.evaluate("window.__ovBridge.stop(); true");
    await capture.settle();
    assert.equal(capture.messages.length, before);
    assert.equal(await viewer.evaluate("new Promise((r) => setTimeout(() => r(window.viewer.peer.connectionState), 300))") !== "new", true);
  });
});

test("no ready in time: the video stops and the canvas is not offered again", async () => {
  await session((await bundle(READY_MS)).toString("utf8"), async ({ capture, viewer }) => {
    await relay(capture, viewer, { sendReady: false }, async () => stops(capture).length > 0, READY_MS + 8000);
    await capture.sleep(1000);
    assert.equal(offers(capture).length, 1, "a rejected canvas stays rejected");
    // Once it has left the document it may be offered again when it comes back.
    await capture.evaluate("window.__cv = document.getElementById('cv'); window.__cv.remove(); true");
    await capture.sleep(600);
    await capture.evaluate("document.body.append(window.__cv); true");
    await capture.waitFor(() => offers(capture)[1], 5000, "an offer for the re-added canvas");
  });
});

test("the viewer's stop rejects the canvas", async () => {
  await session((await bundle(READY_MS)).toString("utf8"), async ({ capture, offer, stream }) => {
    const stop = { type: "canvas-video", stream, id: offer.id, signal: { kind: "stop" } };
    await capture.evaluate(`window.__ovBridge.video(${JSON.stringify(stop)})`);
    await capture.waitFor(() => stops(capture)[0], 3000, "the page's stop");
    await capture.sleep(800);
    assert.equal(offers(capture).length, 1);
  });
});

test("an answer and a candidate still being applied when the video stops are answered all the same", async () => {
  await session((await bundle(READY_MS)).toString("utf8"), async ({ capture, viewer, stream, offer }) => {
    await viewer.evaluate(`window.viewer.sendReady = false; window.viewer.offer(${JSON.stringify(offer)})`);
    const answer = (await viewer.evaluate("window.viewer.take()")).find((m) => m.signal.kind === "answer");
    const candidate = { candidate: "candidate:1 1 udp 2122260223 198.18.0.1 40000 typ host",
      sdpMid: offer.signal.tracks[0].mid, sdpMLineIndex: 0, usernameFragment: null };
    const base = { type: "canvas-video", stream, id: offer.id };
    const commands = [answer, { ...base, signal: { kind: "ice", candidate } }, { ...base, signal: { kind: "stop" } }];
    for (const c of commands) assert.equal(validateVideoMessage(c, VIDEO_DIRECTIONS.viewerToPage), null);
    // The stop closes the connection while the answer and the candidate are
    // still being applied; every call must still end.
    const settled = await capture.evaluate(`(() => {
      const all = Promise.all(${JSON.stringify(commands)}.map((c) => Promise.resolve(window.__ovBridge.video(c))));
      return Promise.race([all.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))]); })()`);
    assert.equal(settled, true, "a call into the page never ended");
    await capture.waitFor(() => stops(capture)[0], 3000, "the page's stop");
  });
});

test("the shipped watchdog: no answer within 12 s stops the video", async () => {
  await session(await shippedBundle(), async ({ capture }) => {
    const offered = Date.now();
    await capture.waitFor(() => stops(capture)[0], 20000, "the watchdog's stop");
    assert.ok(Date.now() - offered >= 11000, "not before the watchdog's time");
    await capture.sleep(500);
    assert.equal(offers(capture).length, 1);
  });
});

test("more than 128 ICE candidates close the video as failed", async () => {
  await session(await shippedBundle(), async ({ capture, viewer, stream, offer }) => {
    // Let the viewer answer, then flood the page with well-formed candidates.
    await relay(capture, viewer, { sendReady: true }, async () => (await surfaceIds(capture)).length === 1, 15000);
    const mid = offer.signal.tracks[0].mid;
    for (let i = 0; i < 130 && stops(capture).length === 0; i++) {
      const candidate = { candidate: `candidate:${i} 1 udp 2122260223 198.18.0.1 ${40000 + i} typ host`, sdpMid: mid, sdpMLineIndex: 0, usernameFragment: null };
      const command = { type: "canvas-video", stream, id: offer.id, signal: { kind: "ice", candidate } };
      assert.equal(validateVideoMessage(command, VIDEO_DIRECTIONS.viewerToPage), null);
      await capture.evaluate(`Promise.resolve(window.__ovBridge?.video(${JSON.stringify(command)})).then(()=>true)`);
      if (i < 100) assert.equal(stops(capture).length, 0, `still running after ${i + 1} candidates`);
    }
    await capture.waitFor(() => stops(capture)[0], 3000, "the page's stop");
  });
});

test("only plain, opaque, uncovered canvases within the limits are offered, four at most", async () => {
  const capture = await openPage(browser, server.url("/exclusions"));
  try {
    await capture.inject(await shippedBundle());
    const offer = await capture.waitFor(() => offers(capture)[0], 8000, "an offer");
    const id = (name) => nodeIdIn(capture.messages, (n) => n.attributes?.id === name);
    assert.deepEqual(offer.signal.tracks.map((t) => t.surface.nodeId), ["good", "g2", "g3", "g4"].map(id));
    assert.equal(validateVideoMessage(offer, VIDEO_DIRECTIONS.pageToViewer), null);
    await capture.sleep(1000);
    assert.equal(offers(capture).length, 1, "the others never become eligible");
  } finally {
    await capture.close();
  }
});
