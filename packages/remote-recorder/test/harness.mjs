// Drives the recorder in headless Chromium over the DevTools protocol, the way a
// capture does: pages served from 127.0.0.1, the binding __ovEmit added before
// injection, and one evaluation of exactly prelude + bundle.
import { createServer } from "node:http";
import { once } from "node:events";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { launch } from "../../../tests/rig/chromium.mjs";
import { scaled } from "../../../tests/rig/time.mjs";
import { bundle } from "../scripts/build.mjs";

// The shipped bundle: the one the desktop embeds when a build tree is known.
export async function shippedBundle() {
  const built = process.env.ORVELLA_BUILD_DIR && join(process.env.ORVELLA_BUILD_DIR, "bridge/sources/recorder.js");
  if (built && existsSync(built)) return readFileSync(built, "utf8");
  return (await bundle()).toString("utf8");
}

// The capture's prelude, as the desktop writes it.
export function prelude({ stream, styles = {}, stun = null }, code) {
  return `window.__ovStream=${JSON.stringify(stream)};window.__ovStyles=${JSON.stringify(styles)};` +
    `window.__ovVideo={stun:${stun === null ? "null" : JSON.stringify(stun)}};${code}\n;true`;
}

// Serves `pages` (path -> html) on 127.0.0.1.
export async function serve(pages) {
  const server = createServer((req, res) => {
    const html = pages[new URL(req.url, "http://x").pathname];
    if (html === undefined) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.end(html);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return { url: (path) => `http://127.0.0.1:${server.address().port}${path}`, close: () => new Promise((r) => server.close(r)) };
}

export async function startBrowser(args = []) {
  return launch({ args: ["--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required", ...args] });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long one DevTools call or one context close may take before the test fails
// naming it, in place of hanging until CTest's limit.
const CALL_MS = 30000;

async function within(promise, what, ms = CALL_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${scaled(ms)} ms: ${what}`)), scaled(ms));
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// One captured page: its DevTools session, the messages the recorder emitted
// (parsed) and helpers to inject, evaluate and wait.
export async function openPage(browser, url, { permissions = [] } = {}) {
  const context = await within(browser.newContext(), "a new browser context");
  if (permissions.length) await context.grantPermissions(permissions, { origin: new URL(url).origin });
  const page = await within(context.newPage(), `a new page for ${url}`);
  await page.goto(url, { timeout: scaled(CALL_MS) });
  const cdp = await within(context.newCDPSession(page), `a DevTools session on ${url}`);
  const messages = [];
  const waiters = new Set();
  cdp.on("Runtime.bindingCalled", (event) => {
    if (event.name !== "__ovEmit") return;
    messages.push(JSON.parse(event.payload));
    for (const w of waiters) w();
  });
  await cdp.send("Runtime.enable");
  await cdp.send("Runtime.addBinding", { name: "__ovEmit" });

  const evaluate = async (expression, { gesture = false } = {}) => {
    const r = await within(cdp.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true, userGesture: gesture }),
      `evaluating ${expression.slice(0, 120)}`);
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  };
  const settle = () => evaluate("new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 30)))");

  return {
    page,
    cdp,
    messages,
    evaluate,
    settle,
    // Injects the recorder; resolves with the stream id it was given.
    async inject(code, { stream = randomUUID(), styles = {}, stun = null } = {}) {
      await evaluate(prelude({ stream, styles, stun }, code));
      await settle();
      return stream;
    },
    of: (type, stream) => messages.filter((m) => m.type === type && (stream === undefined || m.stream === stream)),
    // Waits until `predicate(messages)` is truthy, at most `ms`.
    async waitFor(predicate, ms = 5000, what = "a message") {
      const deadline = Date.now() + ms;
      for (;;) {
        const found = predicate(messages);
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => {
          const w = () => {
            waiters.delete(w);
            resolve();
          };
          waiters.add(w);
          setTimeout(w, 50);
        });
      }
    },
    close: () => within(context.close(), `closing the page ${url}`),
    sleep,
  };
}

// The recorder's mirror id of the element matching `selector`, read from the
// recording's full snapshot.
export function nodeIdIn(messages, predicate) {
  for (const m of messages) {
    if (m.type !== "event") continue;
    const event = JSON.parse(m.event);
    if (event.type !== 2) continue;
    const stack = [event.data.node];
    while (stack.length) {
      const n = stack.pop();
      if (predicate(n)) return n.id;
      for (const c of n.childNodes ?? []) stack.push(c);
    }
  }
  return null;
}
