// A small DevTools client for a page of a browser that listens on 127.0.0.1 (one started with
// --remote-debugging-port), for tests and demos that look into an application's page beside
// the program under test, which keeps its own connection to it.
//
//   const page = await connectPage(port, (target) => target.url.startsWith(url), { deadlineMs });
//   await page.evaluate('document.title');      // the value, by value; throws on an exception
//   await page.screenshot();                    // a PNG of the viewport, as a Buffer
//   page.close();
//
// Every command has a deadline (10 s unless `commandMs` says); a closed connection fails every
// command still waiting.
import { WebSocket } from 'ws';

async function pageTargets(port) {
  const response = await fetch(`http://127.0.0.1:${port}/json/list`, { signal: AbortSignal.timeout(3000) });
  if (!response.ok) throw new Error(`/json/list answered ${response.status}`);
  return (await response.json()).filter((t) => t.type === 'page');
}

// Waits (until `deadlineMs` has passed) for a page target that `accept` takes, and connects to it.
export async function connectPage(port, accept = () => true, { deadlineMs = 20000, commandMs = 10000 } = {}) {
  const end = Date.now() + deadlineMs;
  let target = null;
  let last = null;
  while (!target) {
    try {
      target = (await pageTargets(port)).find(accept) ?? null;
    } catch (e) {
      last = e;
    }
    if (target) break;
    if (Date.now() > end) throw new Error(`no such page on DevTools port ${port}${last ? ` (${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.terminate();
      reject(new Error('the DevTools connection did not open in time'));
    }, Math.max(1, end - Date.now()));
    socket.once('open', () => {
      clearTimeout(timer);
      resolve();
    });
    socket.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });

  let nextId = 1;
  const waiting = new Map();
  const failAll = (error) => {
    for (const w of waiting.values()) w.reject(error);
    waiting.clear();
  };
  socket.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    const w = waiting.get(message.id);
    if (!w) return;
    waiting.delete(message.id);
    if (message.error) w.reject(new Error(`${w.method}: ${message.error.message}`));
    else w.resolve(message.result);
  });
  socket.on('close', () => failAll(new Error('the DevTools connection closed')));
  socket.on('error', () => {});

  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      if (socket.readyState !== WebSocket.OPEN) return reject(new Error(`${method}: the DevTools connection is closed`));
      const id = nextId++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`${method}: no answer within ${commandMs} ms`));
      }, commandMs);
      const settle = (f) => (v) => {
        clearTimeout(timer);
        f(v);
      };
      waiting.set(id, { method, resolve: settle(resolve), reject: settle(reject) });
      socket.send(JSON.stringify({ id, method, params }));
    });

  return {
    target,
    send,
    async evaluate(expression) {
      const r = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(`Runtime.evaluate: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value;
    },
    async screenshot() {
      const r = await send('Page.captureScreenshot', { format: 'png' });
      return Buffer.from(r.data, 'base64');
    },
    close() {
      socket.close();
    },
  };
}
