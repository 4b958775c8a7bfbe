// The page demo's viewer: a DOM viewer as a web workspace has one. It offers the control channel
// "ov-control-v1", hands the offer to the demo's server (which sends it to the desktop program as a
// "dom-offer" device command and answers with the desktop's answer), says hello with its key,
// rebuilds the application's page from the recorder's events with rrweb's own replayer, draws the
// element snapshots of the media packets where their frames say, and sends the pointer and keys
// given to the rebuilt page back as page input.
//
// window.demo holds what the demo reads back: the steps with their times, counts, the latency
// samples of the page's clock line, and helpers that look into the rebuilt page.
(() => {
  const statusLine = document.getElementById("status");
  const stage = document.getElementById("stage");
  const screen = document.getElementById("screen");
  const replayRoot = document.getElementById("replay");
  const surfaceLayer = document.getElementById("surfaces");
  const inputLayer = document.getElementById("input");

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const demo = {
    opened: Date.now(),
    steps: [],
    events: 0,
    fullSnapshots: 0,
    packets: 0,
    pictures: 0,
    drawn: 0,
    latencies: [],
    states: [],
    errors: [],
    focus: null,
    sent: 0,
    closed: false,
    connection: "new",
    stream: null,
  };
  window.demo = demo;
  const step = (name) => {
    if (!demo.steps.some((s) => s.name === name)) demo.steps.push({ name, at: Date.now() });
  };
  const fault = (text) => {
    demo.errors.push(String(text));
    console.error(text);
  };

  // ------------------------------------------------------------ channel

  const id = crypto.randomUUID();  // the stream id of this DOM connection
  const key = hex(crypto.getRandomValues(new Uint8Array(32)));
  const peer = new RTCPeerConnection({ iceServers: [] });
  const channel = peer.createDataChannel("ov-control-v1");
  channel.binaryType = "arraybuffer";
  const framed = window.ovChannel.sender(channel);
  const send = (value) => {
    if (channel.readyState === "open") framed.send(value);
  };

  peer.onconnectionstatechange = () => {
    demo.connection = peer.connectionState;
    show();
  };
  channel.onopen = () => {
    step("channel open");
    send({ type: "hello", key });
  };
  channel.onclose = () => {
    demo.closed = true;
    step("channel closed");
    show();
  };
  channel.onmessage = window.ovChannel.receiver({
    text: (_id, _frames, value) => onMessage(value),
    binary: (_id, chunks, length) => onPacket(window.ovChannel.readPacket(window.ovChannel.join(chunks, length))),
    fault,
  });

  const open = async () => {
    await peer.setLocalDescription(await peer.createOffer());
    await new Promise((resolve) => {
      if (peer.iceGatheringState === "complete") return resolve();
      peer.onicegatheringstatechange = () => peer.iceGatheringState === "complete" && resolve();
      setTimeout(resolve, 3000);
    });
    step("offer made");
    const response = await fetch("/offer", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ id, key, sdp: peer.localDescription.sdp }),
    });
    const reply = await response.json();
    if (!reply.answer) throw new Error(`the desktop did not answer the offer: ${JSON.stringify(reply)}`);
    step("answer received");
    await peer.setRemoteDescription({ type: "answer", sdp: reply.answer });
    for (const c of reply.candidates || []) await peer.addIceCandidate(c);
  };
  open().catch((e) => {
    fault(e.message);
    show();
  });

  // ------------------------------------------------------------ messages

  let replayer = null;
  let pending = new Map();  // events of a recorder stream whose reset has not come yet
  let lastClock = null;

  const onMessage = (m) => {
    if (!m || typeof m !== "object") return;
    if (m.type === "ready") step("ready");
    else if (m.type === "ping") send({ type: "pong" });
    else if (m.type === "error") fault(m.message);
    else if (m.type === "application-message" && m.message) onApplication(m.message);
    show();
  };

  const onApplication = (m) => {
    switch (m.type) {
      case "state":
        demo.states.push(m.message ? `${m.state}: ${m.message}` : m.state);
        break;
      case "application-ready":
        step("application ready");
        break;
      case "error":
        fault(m.message);
        break;
      case "reset":
        step("recorder stream announced");
        rebuild(m.stream);
        break;
      case "focus":
        if (m.stream === demo.stream) demo.focus = { sequence: m.sequence, kind: m.focus.kind };
        break;
      case "event":
        onEvent(m);
        break;
      default:
        break;
    }
  };

  const onEvent = (m) => {
    let event;
    try {
      event = JSON.parse(m.event);
    } catch {
      return fault("a recorder event that is not JSON");
    }
    if (m.stream !== demo.stream) {
      // Kept for a reset that may still come; at most a few hundred.
      const list = pending.get(m.stream) ?? [];
      if (list.length < 500) list.push(event);
      pending.set(m.stream, list);
      return;
    }
    demo.events++;
    if (event.type === 2) {
      demo.fullSnapshots++;
      step("full snapshot");
    }
    replayer.addEvent(event);
  };

  // A new recorder stream: a fresh replayer, no pictures.
  const rebuild = (stream) => {
    if (replayer) replayer.destroy();
    replayRoot.replaceChildren();
    surfaceLayer.replaceChildren();
    for (const url of pictures.values()) URL.revokeObjectURL(url);
    pictures.clear();
    lastClock = null;
    demo.stream = stream;
    replayer = new rrweb.Replayer([], {
      root: replayRoot,
      liveMode: true,
      mouseTail: false,
      showWarning: false,
      triggerFocus: false,
      // Live events are applied to the document as they come: an event older than the replay's
      // start would otherwise move the replayer to its virtual DOM, which only a seek flushes.
      useVirtualDom: false,
    });
    replayer.on("resize", ({ width, height }) => fit(width, height));
    replayer.on("event-cast", onCast);
    replayer.startLive();
    const early = pending.get(stream) ?? [];
    pending = new Map();
    for (const event of early) {
      demo.events++;
      if (event.type === 2) {
        demo.fullSnapshots++;
        step("full snapshot");
      }
      replayer.addEvent(event);
    }
  };

  // After each event the rebuilt page shows: the clock line's change time against now.
  const onCast = (event) => {
    const doc = replica();
    if (!doc) return;
    if (!demo.steps.some((s) => s.name === "page rebuilt") && doc.body && doc.body.textContent.includes("Orvella demo page"))
      step("page rebuilt");
    const clock = doc.getElementById("clock");
    const at = clock ? Number(clock.getAttribute("data-at")) : 0;
    if (!at || at === lastClock) return;
    // A full snapshot carries a clock line that changed before it was taken.
    if (event.type === 3 && lastClock !== null) demo.latencies.push(Date.now() - at);
    lastClock = at;
  };

  // ------------------------------------------------------------ element snapshots

  const pictures = new Map();  // imageId -> object URL of its PNG

  const onPacket = (packet) => {
    if (!packet || !packet.message || packet.message.type !== "surfaces") return;
    if (packet.message.stream !== demo.stream) return;
    demo.packets++;
    step("first media packet");
    const frames = packet.message.frames || [];
    for (const f of frames) {
      if (!f.image) continue;
      const image = packet.images.find((i) => i.index === f.image.$bytes);
      if (!image || !image.png) {
        fault(`a picture of node ${f.nodeId} is missing from its packet`);
        continue;
      }
      if (!pictures.has(f.imageId))
        pictures.set(f.imageId, URL.createObjectURL(new Blob([image.bytes], { type: "image/png" })));
      demo.pictures++;
    }
    const used = new Set(frames.map((f) => f.imageId));
    for (const [imageId, url] of pictures) {
      if (!used.has(imageId)) {
        URL.revokeObjectURL(url);
        pictures.delete(imageId);
      }
    }
    surfaceLayer.replaceChildren(
      ...frames.filter((f) => pictures.has(f.imageId)).map((f) => {
        const img = document.createElement("img");
        img.src = pictures.get(f.imageId);
        img.dataset.node = String(f.nodeId);
        Object.assign(img.style, {
          left: `${f.clip.x}px`,
          top: `${f.clip.y}px`,
          width: `${f.clip.width}px`,
          height: `${f.clip.height}px`,
        });
        return img;
      }),
    );
    demo.drawn = surfaceLayer.childElementCount;
    if (demo.drawn > 0) step("snapshots drawn");
  };

  // ------------------------------------------------------------ layout

  let scale = 1;
  let size = { width: 0, height: 0 };
  const fit = (width, height) => {
    size = { width, height };
    const room = Math.max(200, window.innerWidth - 20);
    scale = Math.min(1, room / width);
    Object.assign(screen.style, { width: `${width}px`, height: `${height}px`, transform: `scale(${scale})` });
    Object.assign(stage.style, { width: `${Math.ceil(width * scale)}px`, height: `${Math.ceil(height * scale)}px` });
  };
  window.addEventListener("resize", () => size.width && fit(size.width, size.height));

  const replica = () => {
    const frame = replayRoot.querySelector("iframe");
    return frame ? frame.contentDocument : null;
  };

  // ------------------------------------------------------------ input

  let sequence = 0;
  const input = (command) => {
    if (!demo.stream) return;
    send({ type: "application-input", id, command: { stream: demo.stream, ...command } });
    demo.sent++;
  };

  // The node under a point of the input layer, in the rebuilt page's own coordinates, with the
  // point as fractions of the node's box.
  const hit = (e) => {
    const doc = replica();
    if (!doc) return null;
    const r = inputLayer.getBoundingClientRect();
    const x = (e.clientX - r.left) / scale;
    const y = (e.clientY - r.top) / scale;
    const target = doc.elementFromPoint(x, y);
    if (!target) return null;
    const nodeId = replayer.getMirror().getId(target);
    if (typeof nodeId !== "number" || nodeId < 0) return null;
    const box = target.getBoundingClientRect();
    const unit = (v) => Math.min(1, Math.max(0, v));
    return {
      nodeId,
      rx: box.width > 0 ? unit((x - box.left) / box.width) : 0.5,
      ry: box.height > 0 ? unit((y - box.top) / box.height) : 0.5,
      x: size.width ? unit(x / size.width) : 0,
      y: size.height ? unit(y / size.height) : 0,
    };
  };

  inputLayer.addEventListener("mousedown", () => inputLayer.focus());
  inputLayer.addEventListener("click", (e) => {
    flushText();
    const at = hit(e);
    if (at) input({ type: "click", nodeId: at.nodeId, rx: at.rx, ry: at.ry, sequence: ++sequence });
  });
  inputLayer.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    const at = hit(e);
    if (at) input({ type: "contextmenu", nodeId: at.nodeId, rx: at.rx, ry: at.ry });
  });
  inputLayer.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      const at = hit(e);
      const range = (v) => Math.max(-2000, Math.min(2000, v));
      if (at) input({ type: "scroll", nodeId: at.nodeId, rx: at.rx, ry: at.ry, dx: range(e.deltaX), dy: range(e.deltaY) });
    },
    { passive: false },
  );
  // Hovers go out at most every 50 ms; the last one of a burst when its time is up.
  let hoverAt = 0, hoverNext = null, hoverTimer = 0;
  const sendHover = () => {
    hoverTimer = 0;
    hoverAt = Date.now();
    if (hoverNext) input({ type: "hover", x: hoverNext.x, y: hoverNext.y });
    hoverNext = null;
  };
  inputLayer.addEventListener("mousemove", (e) => {
    const at = hit(e);
    if (!at) return;
    hoverNext = at;
    if (hoverTimer) return;
    const wait = 50 - (Date.now() - hoverAt);
    if (wait <= 0) sendHover();
    else hoverTimer = setTimeout(sendHover, wait);
  });

  // Printable characters are sent as text, the characters of one burst together; the keys the
  // page input knows by name as keys, with their modifiers.
  const NAMED = new Set(["Enter", "Backspace", "Delete", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home",
    "End", "PageUp", "PageDown", "Tab", "Escape"]);
  let typed = "";
  let typedTimer = 0;
  const flushText = () => {
    clearTimeout(typedTimer);
    typedTimer = 0;
    if (typed) input({ type: "text", text: typed, sequence: ++sequence });
    typed = "";
  };
  inputLayer.addEventListener("keydown", (e) => {
    const modifiers = (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
    const shortcut = (e.ctrlKey || e.metaKey) && ["a", "z", "y"].includes(e.key.toLowerCase());
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      typed += e.key;
      if (!typedTimer) typedTimer = setTimeout(flushText, 30);
    } else if (NAMED.has(e.key) || shortcut) {
      e.preventDefault();
      flushText();
      input({ type: "key", key: shortcut ? e.key.toLowerCase() : e.key, modifiers, sequence: ++sequence });
    }
  });

  // ------------------------------------------------------------ what the demo reads back

  demo.text = () => {
    const doc = replica();
    return doc && doc.body ? doc.body.textContent : "";
  };
  demo.value = (selector) => {
    const element = replica()?.querySelector(selector);
    return element ? element.value ?? element.textContent : null;
  };
  // The box of an element of the rebuilt page in this page's coordinates.
  demo.box = (selector) => {
    const element = replica()?.querySelector(selector);
    if (!element) return null;
    const r = inputLayer.getBoundingClientRect();
    const b = element.getBoundingClientRect();
    return { x: r.left + b.left * scale, y: r.top + b.top * scale, width: b.width * scale, height: b.height * scale };
  };

  const median = (list) => {
    const s = [...list].sort((a, b) => a - b);
    return s.length ? s[Math.floor(s.length / 2)] : null;
  };
  function show() {
    const line = [];
    if (demo.closed) line.push("connection closed (reload to open it again)");
    else if (demo.connection === "disconnected" || demo.connection === "failed")
      line.push(`connection ${demo.connection} (reload to open it again)`);
    else if (demo.steps.some((s) => s.name === "ready")) line.push("connected");
    else line.push("connecting...");
    if (demo.states.length) line.push(demo.states[demo.states.length - 1]);
    line.push(`${demo.events} recorder events`, `${demo.packets} media packets`);
    const m = median(demo.latencies);
    if (m !== null) line.push(`clock latency ${m} ms`);
    if (demo.errors.length) line.push(`error: ${demo.errors[demo.errors.length - 1]}`);
    statusLine.textContent = line.join(" | ");
  }
  setInterval(show, 1000);
})();
