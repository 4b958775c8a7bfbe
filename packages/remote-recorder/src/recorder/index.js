// The recorder injected into a captured page. It records the DOM with rrweb,
// reports linked stylesheets, focus and copied text, offers changing canvases as
// video, and gives the desktop a small API on window.__ovBridge. Every message
// leaves through the DevTools binding __ovEmit as one JSON text.
import { record } from "rrweb";
import { observeClipboard } from "./clipboard.js";
import {
  activeControl,
  editingHost,
  isBlocked,
  isPassword,
  isTextControl,
  MAX_TEXT_UNITS,
  passwordSet,
} from "../shared/editable.js";
import { readSelection, writeSelection } from "../shared/selection.js";
import { captureBlocked } from "../video/canvas.js";
import { createCanvasSource } from "../video/source.js";

const FOCUS_EVENTS = ["focusin", "focusout", "selectionchange", "input", "keyup", "mouseup"];
const SURFACE_SELECTOR = "img,canvas,video,iframe,webview";

function send(message) {
  const binding = window.__ovEmit;
  if (typeof binding === "function") binding(JSON.stringify(message));
}

const stars = (text) => "*".repeat(text.length);

function start() {
  // A run never shares the document with an earlier one.
  window.__ovBridge?.stop();

  const stream = typeof window.__ovStream === "string" ? window.__ovStream : undefined;
  let styles = window.__ovStyles ?? {};
  passwordSet();

  let stopped = false;
  let focusQueued = false;
  let stylesQueued = false;
  let lastStyles = "";
  let stopRecording = null;
  let source = null;

  const mirror = record.mirror;
  const idOf = (node) => {
    const id = mirror.getId(node);
    return typeof id === "number" ? id : -1;
  };

  const stopClipboard = observeClipboard((text, request) => {
    if (!stopped) send({ type: "clipboard", stream, sequence: request, text });
  });

  // ------------------------------------------------------------ focus

  function controlSelection(element) {
    if (element.selectionStart === null || element.selectionEnd === null) return null;
    return { start: element.selectionStart, end: element.selectionEnd, direction: element.selectionDirection ?? "none" };
  }

  function currentFocus() {
    const active = activeControl(document);
    const host = editingHost(active);
    if (host && idOf(host) >= 0) return { kind: "editable", nodeId: idOf(host), selection: readSelection(host, mirror) };
    if (!isTextControl(active) || active.disabled || active.readOnly || isBlocked(active) ||
        typeof active.value !== "string" || active.value.length > MAX_TEXT_UNITS) {
      return { kind: "proxy" };
    }
    const nodeId = idOf(active);
    if (nodeId < 0) return { kind: "proxy" };
    const selection = controlSelection(active);
    if (isPassword(active)) return { kind: "password", nodeId, length: active.value.length, selection };
    return { kind: "control", nodeId, value: active.value, selection };
  }

  function emitFocus() {
    if (focusQueued || stopped) return;
    focusQueued = true;
    queueMicrotask(() => {
      focusQueued = false;
      if (!stopped) send({ type: "focus", stream, sequence: 0, focus: currentFocus() });
    });
  }

  // ------------------------------------------------------------ styles

  function emitStyles() {
    if (stylesQueued || stopped) return;
    stylesQueued = true;
    queueMicrotask(() => {
      stylesQueued = false;
      if (stopped) return;
      const sheets = [];
      for (const link of document.querySelectorAll('link[rel~="stylesheet"]')) {
        if (!(link instanceof HTMLLinkElement)) continue;
        const nodeId = idOf(link);
        if (nodeId < 0) continue;
        const css = Object.prototype.hasOwnProperty.call(styles, link.href) ? styles[link.href] : "";
        sheets.push({ nodeId, css: typeof css === "string" ? css : "", media: link.media, disabled: link.disabled });
      }
      const text = JSON.stringify(sheets);
      if (text === lastStyles) return;
      lastStyles = text;
      send({ type: "styles", stream, sheets });
    });
  }

  // ------------------------------------------------------------ recording

  function mask(key, value) {
    if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
    if (value.type === 2 && typeof value.tagName === "string" && !value.tagName.includes("-") && value.isCustom === true) {
      return { ...value, isCustom: false };
    }
    if (typeof value.id === "number" && isPassword(mirror.getNode(value.id))) {
      if (value.attributes !== null && typeof value.attributes === "object") {
        const attributes = { ...value.attributes, type: "password" };
        if (typeof attributes.value === "string") attributes.value = stars(attributes.value);
        return { ...value, attributes };
      }
      if (typeof value.text === "string") return { ...value, text: stars(value.text) };
    }
    return value;
  }

  function onEvent(event) {
    send({ type: "event", stream, event: JSON.stringify(event, mask) });
    if (event.type === 2 || (event.type === 3 && event.data?.source === 0)) emitStyles();
    else if (event.type === 3 && event.data?.source === 5) emitFocus();
  }

  for (const name of FOCUS_EVENTS) document.addEventListener(name, emitFocus, true);

  try {
    stopRecording =
      record({
        emit: onEvent,
        inlineStylesheet: true,
        inlineImages: false,
        collectFonts: true,
        maskInputOptions: { password: true, text: true },
        maskInputFn: (text, element) => (isPassword(element) ? stars(text) : text),
        recordCanvas: false,
        sampling: { mousemove: false, mouseInteraction: false, scroll: 50 },
      }) ?? null;
  } catch {
    stopRecording = null;
  }

  // ------------------------------------------------------------ surfaces and points

  function collect(root, out) {
    for (const element of root.querySelectorAll("*")) {
      if (element.shadowRoot) collect(element.shadowRoot, out);
      out.push(element);
    }
    return out;
  }

  function view() {
    const width = window.innerWidth;
    const height = window.innerHeight;
    const surfaces = [];
    for (const element of collect(document, [])) {
      if (!element.matches(SURFACE_SELECTOR) || captureBlocked(element)) continue;
      const style = getComputedStyle(element);
      if (style.visibility !== "visible" || style.display === "none") continue;
      const r = element.getBoundingClientRect();
      const x = Math.max(0, r.left);
      const y = Math.max(0, r.top);
      const clip = { x, y, width: Math.min(width, r.right) - x, height: Math.min(height, r.bottom) - y };
      const nodeId = idOf(element);
      if (nodeId < 0 || clip.width < 1 || clip.height < 1) continue;
      const entry = { nodeId };
      if (element instanceof HTMLImageElement) {
        const w = parseFloat(style.width);
        const h = parseFloat(style.height);
        entry.layout = { width: w > 0 ? w : r.width, height: h > 0 ? h : r.height };
      }
      entry.rect = { x: r.x, y: r.y, width: r.width, height: r.height };
      entry.clip = clip;
      surfaces.push(entry);
    }
    return { width, height, surfaces };
  }

  // ------------------------------------------------------------ bridge

  const bridge = {
    styles(next) {
      if (stopped) return;
      styles = next ?? {};
      emitStyles();
    },
    stop() {
      if (stopped) return;
      stopped = true;
      stopClipboard();
      source?.stop();
      for (const name of FOCUS_EVENTS) document.removeEventListener(name, emitFocus, true);
      if (stopRecording) stopRecording();
    },
    focus: currentFocus,
    video(command) {
      return source ? source.receive(command) : undefined;
    },
    select(id, selection) {
      try {
        const node = mirror.getNode(id);
        if (!(node instanceof HTMLElement) || !node.isConnected) return false;
        node.focus({ preventScroll: true });
        if (selection && typeof selection === "object" && "anchor" in selection) {
          return writeSelection(node, selection, mirror);
        }
        if (!isTextControl(node) || node.selectionStart === null) return false;
        node.setSelectionRange(selection.start, selection.end, selection.direction);
        return true;
      } catch {
        return false;
      }
    },
    surfaces() {
      const current = view();
      if (source) current.surfaces = current.surfaces.filter((s) => !source.covered(s.nodeId));
      return current;
    },
    point(id, rx, ry) {
      const node = mirror.getNode(id);
      const element = node && node.nodeType === 1 ? node : node?.parentElement;
      if (!element || !element.isConnected) return null;
      const r = element.getBoundingClientRect();
      return { x: r.left + r.width * rx, y: r.top + r.height * ry };
    },
  };
  window.__ovBridge = bridge;

  emitFocus();

  const video = window.__ovVideo;
  if (video && typeof video === "object" && stream !== undefined) {
    source = createCanvasSource({
      stream,
      stun: typeof video.stun === "string" ? video.stun : null,
      surfaces: view,
      node: (id) => mirror.getNode(id),
      emit: (message) => {
        if (!stopped) send(message);
      },
    });
  }
}

start();
