// Passes text that the page copies to the viewer: wraps navigator.clipboard's
// writeText and write and document.execCommand("copy" / "cut"). The latest copy
// request wins; a password field's text is never published.
import { activeControl, isPassword, MAX_TEXT_UNITS } from "../shared/editable.js";

const TEXT_FORMAT = /^(text\/plain|text)$/i;

export function observeClipboard(emit) {
  let stopped = false;
  let revision = 0;
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  const savedWriteText = clipboard?.writeText;
  const savedWrite = clipboard?.write;
  const savedExecCommand = document.execCommand;
  // Puts a saved function back the way the page had it: as its own property,
  // or by uncovering the prototype's.
  const owned = (target, name) => target !== undefined && Object.prototype.hasOwnProperty.call(target, name);
  const ownWriteText = owned(clipboard, "writeText");
  const ownWrite = owned(clipboard, "write");
  const ownExecCommand = owned(document, "execCommand");
  const restore = (target, name, own, saved) => {
    if (own) target[name] = saved;
    else delete target[name];
  };

  const publish = (text, request) => {
    if (stopped || request !== revision || typeof text !== "string" || text.length > MAX_TEXT_UNITS) return;
    try {
      emit(text, request);
    } catch {
      // The observer never lets the recorder's emit break the page's copy.
    }
  };

  let writeTextWrapper;
  if (typeof savedWriteText === "function") {
    writeTextWrapper = async function writeText(text) {
      const request = ++revision;
      const result = await savedWriteText.call(this, text);
      publish(text, request);
      return result;
    };
    clipboard.writeText = writeTextWrapper;
  }

  let writeWrapper;
  if (typeof savedWrite === "function") {
    writeWrapper = async function write(items) {
      const request = ++revision;
      const result = await savedWrite.call(this, items);
      try {
        const item = Array.from(items ?? []).find((i) => Array.from(i?.types ?? []).includes("text/plain"));
        if (item) publish(await (await item.getType("text/plain")).text(), request);
      } catch {
        // An unreadable item publishes nothing.
      }
      return result;
    };
    clipboard.write = writeWrapper;
  }

  const execCommandWrapper = function execCommand(command, ...rest) {
    const name = typeof command === "string" ? command.toLowerCase() : "";
    if (name !== "copy" && name !== "cut") return savedExecCommand.call(this, command, ...rest);
    const request = ++revision;
    let remembered = null;
    let selectionText;
    let customText;
    let restoreSetData = null;
    const listener = (event) => {
      if (!event.isTrusted) return;
      remembered = event;
      const active = activeControl(document);
      // Same rule as the recording's masking: a field that once was a password
      // field stays one, also while the page shows its text.
      if (isPassword(active)) return;
      if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) {
        const value = active.value ?? "";
        selectionText = value.slice(active.selectionStart ?? 0, active.selectionEnd ?? 0);
      } else {
        selectionText = document.getSelection?.()?.toString() ?? "";
      }
      const data = event.clipboardData;
      if (data && typeof data.setData === "function") {
        const setData = data.setData;
        data.setData = function (format, value) {
          if (typeof format === "string" && TEXT_FORMAT.test(format)) customText = String(value);
          return setData.call(this, format, value);
        };
        restoreSetData = () => {
          data.setData = setData;
        };
      }
    };
    const eventName = name === "cut" ? "cut" : "copy";
    document.addEventListener(eventName, listener, true);
    try {
      const ok = savedExecCommand.call(this, command, ...rest);
      const copied = remembered && remembered.defaultPrevented ? customText : selectionText;
      if (ok && copied !== undefined) publish(copied, request);
      return ok;
    } finally {
      document.removeEventListener(eventName, listener, true);
      if (restoreSetData) restoreSetData();
    }
  };
  document.execCommand = execCommandWrapper;

  return function stop() {
    stopped = true;
    if (writeTextWrapper && clipboard.writeText === writeTextWrapper) restore(clipboard, "writeText", ownWriteText, savedWriteText);
    if (writeWrapper && clipboard.write === writeWrapper) restore(clipboard, "write", ownWrite, savedWrite);
    if (document.execCommand === execCommandWrapper) restore(document, "execCommand", ownExecCommand, savedExecCommand);
  };
}
