// What counts as an editable element, a text control and a password field in a
// captured page. Shared by focus reports, selections, masking and the clipboard.

export const BLOCKED_SELECTOR = ".rr-block,[data-rr-block],.rr-ignore,.rr-mask";
export const MAX_TEXT_UNITS = 1000000;

const TEXT_TYPES = new Set(["text", "search", "tel", "url", "email", "number", "password"]);

// The weak set of inputs that have counted as password fields; it lives on the
// window so that it outlives recorder runs in the same document.
export function passwordSet() {
  if (!(window.__ovPasswords instanceof WeakSet)) window.__ovPasswords = new WeakSet();
  return window.__ovPasswords;
}

// An input that once had type "password" (or a password autocomplete hint)
// stays a password field for the life of the document, also after a
// show-password toggle switched its type.
export function isPassword(node) {
  if (!(node instanceof HTMLInputElement)) return false;
  const set = passwordSet();
  const autocomplete = typeof node.autocomplete === "string" ? node.autocomplete : "";
  if (node.type === "password" || autocomplete.includes("password")) set.add(node);
  return set.has(node);
}

// The type attribute decides, not the property: an input with an unknown type
// attribute is no text control.
export function isTextControl(node) {
  if (!node) return false;
  if (node.nodeName === "TEXTAREA") return true;
  if (node.nodeName !== "INPUT" || typeof node.getAttribute !== "function") return false;
  const type = (node.getAttribute("type") ?? "text").toLowerCase();
  return TEXT_TYPES.has(type);
}

export function isBlocked(element) {
  return typeof element?.closest === "function" && element.closest(BLOCKED_SELECTOR) !== null;
}

// The outermost content-editable element around a node, or null.
export function editingHost(node) {
  if (!node) return null;
  let element = node.nodeType === 1 ? node : node.parentElement;
  if (!element || !element.isContentEditable || isBlocked(element)) return null;
  while (element.parentElement && element.parentElement.isContentEditable) element = element.parentElement;
  return element;
}

// The focused element, followed into open shadow roots.
export function activeControl(doc = document) {
  let element = doc.activeElement;
  while (element && element.shadowRoot && element.shadowRoot.activeElement) element = element.shadowRoot.activeElement;
  return element;
}
