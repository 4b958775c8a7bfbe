// The canvas video source: picks the canvases whose pixels keep changing, sends
// them as WebRTC video over a peer connection of the page's own and speaks the
// canvas-video signalling with the viewer through the recorder.
import { videoCommandSchema } from "../../../remote-protocol/src/video.js";
import { captureBlocked, sendCanvas } from "./canvas.js";

const TICK_MS = 200;
// Set by the build: 12 s in the shipped bundle, shorter in test builds.
const READY_MS = __OV_READY_MS__;
const MAX_TRACKS = 4;
const MAX_CANVAS_PIXELS = 1048576;
const MAX_PIXELS_PER_TICK = 4194304;
const MAX_LOCAL_CANDIDATES = 64;
const MAX_CANDIDATES = 128;
const SAMPLE_POINTS = [0.05, 0.5, 0.95];

function composited(element) {
  const view = element.ownerDocument.defaultView;
  let current = element;
  while (current) {
    if (current.nodeType === 1) {
      const style = view.getComputedStyle(current);
      if (style.opacity !== "1" || style.transform !== "none" || style.filter !== "none" ||
          style.mixBlendMode !== "normal" || style.clipPath !== "none" || style.borderRadius !== "0px") {
        return true;
      }
    }
    const parent = current.parentNode;
    current = parent instanceof ShadowRoot ? parent.host : parent;
    if (current && current.nodeType === 9) break;
  }
  const own = view.getComputedStyle(element);
  if (own.objectFit !== "fill") return true;
  for (const side of ["Top", "Right", "Bottom", "Left"]) {
    if (parseFloat(own[`border${side}Width`]) !== 0 || parseFloat(own[`padding${side}`]) !== 0) return true;
  }
  return false;
}

function unobstructed(canvas, clip) {
  const root = canvas.getRootNode();
  const scope = typeof root.elementFromPoint === "function" ? root : canvas.ownerDocument;
  for (const fx of SAMPLE_POINTS) {
    for (const fy of SAMPLE_POINTS) {
      if (scope.elementFromPoint(clip.x + clip.width * fx, clip.y + clip.height * fy) !== canvas) return false;
    }
  }
  return true;
}

// FNV-1a over the colour of every pixel; null when a pixel is not opaque.
function pixelHash(canvas) {
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return undefined;
  const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let h = 2166136261;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] !== 255) return null;
    h = Math.imul(h ^ (data[i] + 256 * data[i + 1] + 65536 * data[i + 2]), 16777619) >>> 0;
  }
  return h;
}

export function createCanvasSource({ stream, stun, surfaces, node, emit }) {
  let active = null;
  let generation = 0;
  let previousLayout = "";
  let stopped = false;
  let timer = 0;
  const observations = new Map();
  const rejected = new Set();

  const live = (entry) => entry.capture.track.readyState === "live";
  const trackList = (video) => Array.from(video.entries.values(), (e) => ({ mid: e.mid, surface: e.surface }));
  const send = (video, signal) => {
    if (active === video && !stopped) emit({ type: "canvas-video", stream, id: video.id, signal });
  };

  function close(failed) {
    generation++;
    const video = active;
    active = null;
    previousLayout = "";
    if (!video) return;
    clearTimeout(video.timer);
    for (const [id, entry] of video.entries) {
      if (failed) rejected.add(id);
      entry.capture.stop();
    }
    try {
      video.peer.close();
    } catch {
      // Already closed.
    }
    video.end();
    emit({ type: "canvas-video", stream, id: video.id, signal: { kind: "stop" } });
  }

  async function start(wanted) {
    close(false);
    if (wanted.length === 0 || stopped) return;
    const noted = generation;
    const peer = new RTCPeerConnection({ iceServers: stun ? [{ urls: stun }] : [] });
    const video = {
      id: crypto.randomUUID(),
      peer,
      entries: new Map(),
      ready: new Set(),
      candidates: 0,
      offered: false,
      kept: [],
      timer: 0,
      end: () => {},
      closed: null,
    };
    // A closed RTCPeerConnection never settles the promises of the calls it
    // was still running, so whatever awaits one also waits for the close.
    video.closed = new Promise((resolve) => {
      video.end = resolve;
    });
    video.timer = setTimeout(() => {
      if (active === video) close(true);
    }, READY_MS);
    active = video;

    peer.addEventListener("icecandidate", (event) => {
      const c = event.candidate;
      if (!c || !c.candidate) return;
      video.candidates++;
      if (video.candidates > MAX_LOCAL_CANDIDATES) return;
      const candidate = {
        candidate: c.candidate,
        sdpMid: c.sdpMid ?? null,
        sdpMLineIndex: c.sdpMLineIndex ?? null,
        usernameFragment: c.usernameFragment ?? null,
      };
      if (video.offered) send(video, { kind: "ice", candidate });
      else video.kept.push(candidate);
    });
    peer.addEventListener("connectionstatechange", () => {
      const state = peer.connectionState;
      if (active === video && (state === "failed" || state === "closed" || state === "disconnected")) close(true);
    });

    try {
      for (const { canvas, surface } of wanted) {
        const capture = await sendCanvas(canvas, peer);
        if (stopped || generation !== noted) {
          capture.stop();
          return;
        }
        video.entries.set(surface.nodeId, { canvas, surface, capture, mid: "" });
      }
      const offer = await peer.createOffer();
      await peer.setLocalDescription(offer);
      if (active !== video) return;
      const transceivers = peer.getTransceivers();
      for (const entry of video.entries.values()) {
        const transceiver = transceivers.find((t) => t.sender === entry.capture.sender);
        if (!transceiver || typeof transceiver.mid !== "string") throw new Error("Missing video binding");
        entry.mid = transceiver.mid;
      }
      video.offered = true;
      const tracks = trackList(video);
      previousLayout = JSON.stringify(tracks);
      send(video, { kind: "offer", sdp: peer.localDescription.sdp, tracks, stun: stun ?? null });
      for (const candidate of video.kept) send(video, { kind: "ice", candidate });
      video.kept = [];
    } catch {
      if (active === video) {
        for (const { surface } of wanted) rejected.add(surface.nodeId);
        close(true);
      } else {
        for (const entry of video.entries.values()) entry.capture.stop();
      }
    }
  }

  function sameVideo(wanted) {
    if (!active || active.entries.size !== wanted.length) return false;
    return wanted.every(({ canvas, surface }) => {
      const entry = active.entries.get(surface.nodeId);
      return entry && entry.canvas === canvas && live(entry);
    });
  }

  function tick() {
    try {
      for (const id of rejected) {
        const n = node(id);
        if (!n || !n.isConnected) rejected.delete(id);
      }
      const wanted = [];
      const visible = new Set();
      let pixelsRead = 0;
      for (const surface of surfaces().surfaces) {
        const canvas = node(surface.nodeId);
        if (!(canvas instanceof HTMLCanvasElement) || rejected.has(surface.nodeId)) continue;
        visible.add(surface.nodeId);
        try {
          const area = canvas.width * canvas.height;
          if (wanted.length >= MAX_TRACKS || area === 0 || area > MAX_CANVAS_PIXELS ||
              pixelsRead + area > MAX_PIXELS_PER_TICK) {
            continue;
          }
          pixelsRead += area;
          if (composited(canvas) || !unobstructed(canvas, surface.clip)) continue;
          const hash = pixelHash(canvas);
          if (hash === undefined) continue;
          if (hash === null) {
            observations.delete(surface.nodeId);
            continue;
          }
          const previous = observations.get(surface.nodeId);
          const changes = previous && previous.hash !== hash ? previous.changes + 1 : 0;
          const eligible = (previous?.eligible ?? false) || changes >= 2;
          observations.set(surface.nodeId, { hash, changes, eligible });
          if (eligible) wanted.push({ canvas, surface });
        } catch {
          observations.delete(surface.nodeId);
        }
      }
      for (const id of observations.keys()) if (!visible.has(id)) observations.delete(id);

      if (!sameVideo(wanted)) {
        void start(wanted);
      } else if (active) {
        for (const { surface } of wanted) active.entries.get(surface.nodeId).surface = surface;
        // Before the offer the tracks have no mid yet; the offer itself
        // announces the first layout.
        if (active.offered) {
          const tracks = trackList(active);
          const layout = JSON.stringify(tracks);
          if (layout !== previousLayout) {
            previousLayout = layout;
            send(active, { kind: "layout", tracks });
          }
        }
      }
    } catch {
      close(true);
    }
  }

  function schedule() {
    if (stopped) return;
    tick();
    if (!stopped) timer = setTimeout(schedule, TICK_MS);
  }
  schedule();

  async function apply(command) {
    const video = active;
    const signal = command.signal;
    try {
      if (signal.kind === "answer") {
        if (video.peer.signalingState === "have-local-offer") {
          await Promise.race([video.peer.setRemoteDescription({ type: "answer", sdp: signal.sdp }), video.closed]);
        }
      } else if (signal.kind === "ice") {
        video.candidates++;
        if (video.candidates > MAX_CANDIDATES) throw new Error("ICE limit");
        await Promise.race([video.peer.addIceCandidate(signal.candidate), video.closed]);
      } else if (signal.kind === "ready") {
        if (video.entries.has(signal.nodeId)) {
          video.ready.add(signal.nodeId);
          if (video.ready.size === video.entries.size) clearTimeout(video.timer);
        }
      } else if (signal.kind === "stop") {
        close(true);
      }
    } catch {
      if (active === video) close(true);
    }
  }

  return {
    covered(id) {
      const entry = active?.entries.get(id);
      return Boolean(entry && active.ready.has(id) && live(entry));
    },
    receive(command) {
      return Promise.resolve().then(() => {
        const parsed = videoCommandSchema.safeParse(command);
        if (!parsed.success) throw new Error("invalid canvas-video command");
        const value = parsed.data;
        if (!active || stopped || value.stream !== stream || value.id !== active.id) return undefined;
        return apply(value);
      });
    },
    stop() {
      stopped = true;
      clearTimeout(timer);
      close(false);
      observations.clear();
      rejected.clear();
    },
  };
}
