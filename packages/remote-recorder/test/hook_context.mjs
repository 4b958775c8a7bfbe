// The shipped hook texts in a vm context of their own, with a clock the test
// moves and bindings that record their calls.
import vm from "node:vm";
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const hooksDir = join(dirname(fileURLToPath(import.meta.url)), "../src/hooks");
export const hookText = (name) => readFileSync(join(hooksDir, `${name}.js`), "utf8");

export function hookContext(extra = {}) {
  let now = 1_000_000;
  let nextId = 0;
  let ids = 0;
  const timers = new Map();
  const add = (fn, ms, repeat) => {
    const id = ++nextId;
    timers.set(id, { at: now + ms, fn, ms, repeat });
    return id;
  };
  const clear = (id) => timers.delete(id);
  const calls = [];
  const binding = (name) => (payload) => calls.push({ name, payload: JSON.parse(payload) });
  const ctx = vm.createContext({
    setTimeout: (fn, ms) => add(fn, ms, false),
    clearTimeout: clear,
    setInterval: (fn, ms) => add(fn, ms, true),
    clearInterval: clear,
    Date: { now: () => now },
    crypto: { randomUUID: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}` },
    __ovNativeFileRequest: binding("__ovNativeFileRequest"),
    __ovDirectoryRequest: binding("__ovDirectoryRequest"),
    __ovMenuRequest: binding("__ovMenuRequest"),
    __ovChatGptExternal: binding("__ovChatGptExternal"),
    ...extra,
  });
  return {
    ctx,
    calls,
    run: (name) => vm.runInContext(hookText(name), ctx),
    fn: (name) => vm.runInContext(`(${hookText(name)}\n)`, ctx),
    eval: (code) => vm.runInContext(code, ctx),
    pendingTimers: () => timers.size,
    // Moves the clock, running every timer that falls due on the way, in order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.repeat) t.at += t.ms;
        else timers.delete(id);
        t.fn();
      }
      now = end;
    },
  };
}

// Lets settled promises run their reactions.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
