// Capturing one canvas as a WebRTC video track, and the capture-blocked rule
// shared with the recorder's surface list.
import { BLOCKED_SELECTOR } from "../shared/editable.js";

// True when the element, or any shadow host above it, lies inside a blocked,
// ignored or masked element.
export function captureBlocked(element) {
  let current = element;
  while (current) {
    if (typeof current.closest === "function" && current.closest(BLOCKED_SELECTOR)) return true;
    const root = typeof current.getRootNode === "function" ? current.getRootNode() : null;
    current = root instanceof ShadowRoot ? root.host : null;
  }
  return false;
}

function capturable(canvas) {
  return canvas.isConnected && canvas.width > 0 && canvas.height > 0 && !captureBlocked(canvas);
}

// Resolves to {sender, track, stop}; the copy loop redraws the canvas into a
// private output canvas at `frameRate`, so that the page's own canvas is never
// touched by captureStream.
export async function sendCanvas(canvas, peer, options = {}) {
  const frameRate = options.frameRate ?? 30;
  const maxBitrate = options.maxBitrate ?? 4000000;
  if (!Number.isFinite(frameRate) || frameRate < 1 || frameRate > 60 || !Number.isFinite(maxBitrate) ||
      maxBitrate < 100000 || maxBitrate > 20000000) {
    throw new Error("无效的 Canvas 视频参数。");
  }
  if (!capturable(canvas)) throw new Error("Canvas 不可采集。");

  const doc = canvas.ownerDocument;
  const view = doc.defaultView ?? window;
  let stream = null;
  let sender = null;
  let observer = null;
  let frame = 0;
  let stopped = false;
  const onState = () => {
    if (peer.connectionState === "closed" || peer.connectionState === "failed") stop();
  };
  function stop() {
    if (stopped) return;
    stopped = true;
    observer?.disconnect();
    peer.removeEventListener("connectionstatechange", onState);
    if (frame) view.cancelAnimationFrame(frame);
    for (const t of stream?.getTracks() ?? []) t.stop();
    if (sender && peer.connectionState !== "closed" && peer.signalingState !== "closed") {
      try {
        peer.removeTrack(sender);
      } catch {
        // The peer is going away.
      }
    }
  }

  try {
    const output = doc.createElement("canvas");
    output.width = canvas.width;
    output.height = canvas.height;
    const context = output.getContext("2d");
    if (!context) throw new Error("无法创建 Canvas 视频采集器。");
    context.drawImage(canvas, 0, 0);
    stream = output.captureStream(frameRate);
    const track = stream.getVideoTracks()[0];
    if (!track) throw new Error("Canvas 未生成视频轨道。");
    track.contentHint = "detail";

    sender = peer.addTrack(track, stream);
    const parameters = sender.getParameters();
    parameters.degradationPreference = "maintain-resolution";
    if (!parameters.encodings || parameters.encodings.length === 0) parameters.encodings = [{}];
    parameters.encodings[0].maxBitrate = maxBitrate;
    parameters.encodings[0].maxFramerate = frameRate;
    await sender.setParameters(parameters);

    const interval = 1000 / frameRate;
    let last = view.performance.now();
    const copy = (now) => {
      frame = 0;
      if (stopped) return;
      const elapsed = now - last;
      if (elapsed >= interval) {
        last = now - (elapsed % interval);
        if (!capturable(canvas)) {
          stop();
          return;
        }
        try {
          if (output.width !== canvas.width) output.width = canvas.width;
          if (output.height !== canvas.height) output.height = canvas.height;
          context.clearRect(0, 0, output.width, output.height);
          context.drawImage(canvas, 0, 0);
        } catch {
          stop();
          return;
        }
      }
      frame = view.requestAnimationFrame(copy);
    };
    frame = view.requestAnimationFrame(copy);

    observer = new view.MutationObserver(() => {
      if (!canvas.isConnected || captureBlocked(canvas)) stop();
    });
    observer.observe(doc, { childList: true, subtree: true, attributes: true, attributeFilter: ["class", "data-rr-block"] });
    peer.addEventListener("connectionstatechange", onState);
    return { sender, track, stop };
  } catch (error) {
    stop();
    throw error;
  }
}
