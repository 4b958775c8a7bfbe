// Reading and applying DOM selections by recorder node ids.
import { editingHost } from "./editable.js";

function nodeId(mirror, node) {
  const id = mirror.getId(node);
  return typeof id === "number" && id >= 0 ? id : null;
}

// The selection inside one editing host, or null when it lies (partly) elsewhere.
export function readSelection(host, mirror) {
  const selection = host.ownerDocument?.getSelection?.();
  if (!selection || !selection.anchorNode || !selection.focusNode) return null;
  if (editingHost(selection.anchorNode) !== host || editingHost(selection.focusNode) !== host) return null;
  const anchor = nodeId(mirror, selection.anchorNode);
  const focus = nodeId(mirror, selection.focusNode);
  if (anchor === null || focus === null) return null;
  return {
    anchor: { nodeId: anchor, offset: selection.anchorOffset },
    focus: { nodeId: focus, offset: selection.focusOffset },
  };
}

function nodeLength(node) {
  return node.nodeType === 3 ? (node.textContent ?? "").length : node.childNodes.length;
}

// Applies {anchor, focus} boundary points; false when a node is missing,
// detached, of another document, or an offset lies beyond its node.
export function writeSelection(host, value, mirror) {
  const anchor = mirror.getNode(value?.anchor?.nodeId);
  const focus = mirror.getNode(value?.focus?.nodeId);
  const doc = host.ownerDocument;
  for (const node of [anchor, focus]) {
    if (!node || !node.isConnected || node.ownerDocument !== doc) return false;
  }
  const anchorOffset = value.anchor.offset;
  const focusOffset = value.focus.offset;
  if (anchorOffset > nodeLength(anchor) || focusOffset > nodeLength(focus)) return false;
  const selection = doc.getSelection?.();
  if (!selection) return false;
  const same =
    selection.anchorNode === anchor &&
    selection.anchorOffset === anchorOffset &&
    selection.focusNode === focus &&
    selection.focusOffset === focusOffset;
  if (!same) selection.setBaseAndExtent(anchor, anchorOffset, focus, focusOffset);
  return true;
}
