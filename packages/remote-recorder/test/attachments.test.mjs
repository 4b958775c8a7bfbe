// The attachment hook as shipped, in headless Chromium on a page served from
// 127.0.0.1 whose "app-shared" module exports a writable fileAttachments.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { once } from "node:events";
import { launch } from "../../../tests/rig/chromium.mjs";
import { hookText } from "./hook_context.mjs";

const pages = {
  "/": `<!doctype html><link rel="modulepreload" href="/assets/app-shared-ab12.js"><body>app</body>`,
  "/two": `<!doctype html><link rel="modulepreload" href="/assets/app-shared-ab12.js"><link rel="modulepreload" href="/assets/app-shared-cd34.js">`,
  "/assets/app-shared-ab12.js": `export const store = { fileAttachments: { pickFiles: async () => "own", other: 5 } };`,
  "/assets/app-shared-cd34.js": `export const x = 1;`,
};

let server;
let browser;
let origin;
before(async () => {
  server = createServer((req, res) => {
    const body = pages[new URL(req.url, "http://x").pathname];
    if (body === undefined) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader("content-type", req.url.endsWith(".js") ? "text/javascript" : "text/html");
    res.end(body);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await new Promise((r) => server?.close(r));
});

async function hookedPage(path = "/") {
  const page = await browser.newPage();
  await page.goto(origin + path);
  await page.evaluate(() => {
    window.calls = [];
    window.__ovNativeFileRequest = (p) => window.calls.push(JSON.parse(p));
    window.__ovDirectoryRequest = (p) => window.calls.push(JSON.parse(p));
  });
  await page.evaluate(hookText("files"));
  await page.evaluate(hookText("directories"));
  return { page, installed: await page.evaluate(hookText("attachments")) };
}

test("the picker goes to the file and folder hooks and answers with entries", async () => {
  const { page, installed } = await hookedPage();
  assert.equal(installed, true);
  const module = `${origin}/assets/app-shared-ab12.js`;
  const pick = (options) =>
    page.evaluate(async ([m, o]) => {
      const { store } = await import(m);
      window.picked = store.fileAttachments.pickFiles(o);
      window.picked.catch(() => {});
      await new Promise((r) => setTimeout(r, 0));
      return window.calls.at(-1)?.options ?? null;
    }, [module, options]);
  const finish = (hook, paths) =>
    page.evaluate(async ([h, p]) => {
      globalThis[h].finish(window.calls.at(-1).id, p);
      return window.picked;
    }, [hook, paths]);

  const cases = [
    [{ acceptedFileExtensions: ["png", ".jpg"] }, { multiple: true, accept: ".png,.jpg" }],
    [{ allowMultiple: false, imagesOnly: true, acceptedFileExtensions: ["png"] }, { multiple: false, accept: "image/*" }],
    [{ acceptedFileExtensions: ["png", "*"] }, { multiple: true, accept: "" }],
    [undefined, { multiple: true, accept: "" }],
  ];
  for (const [given, sent] of cases) {
    assert.deepEqual(await pick(given), sent, JSON.stringify(given));
    await finish("__ovNativeFiles", []);
  }
  await pick({ acceptedFileExtensions: ["x".repeat(100)] });
  assert.deepEqual(await finish("__ovNativeFiles", ["/home/u/a.png", "C:\\u\\b.txt"]), [
    { path: "/home/u/a.png", fsPath: "/home/u/a.png", label: "a.png" },
    { path: "C:\\u\\b.txt", fsPath: "C:\\u\\b.txt", label: "b.txt" },
  ]);
  assert.deepEqual(await pick({ kind: "directory", allowMultiple: false }), { multiple: false });
  assert.deepEqual(await finish("__ovDirectories", ["/w/proj", "C:\\w\\x\\", "/w/y/"]), [
    { path: "/w/proj/", fsPath: "/w/proj", label: "proj" },
    { path: "C:\\w\\x\\", fsPath: "C:\\w\\x\\", label: "x" },
    { path: "/w/y/", fsPath: "/w/y/", label: "y" },
  ]);

  for (const bad of [[], { kind: "other" }, { allowMultiple: "yes" }, { acceptedFileExtensions: ["x".repeat(101)] },
    { acceptedFileExtensions: Array(101).fill("a") }, { imagesOnly: 1 }]) {
    const message = await page.evaluate(async ([m, o]) => {
      const { store } = await import(m);
      return store.fileAttachments.pickFiles(o).then(() => "resolved", (e) => e.message);
    }, [module, bad]);
    assert.equal(message, "Unsupported attachment picker options", JSON.stringify(bad));
  }

  // Everything else reads through; disposal puts the application's own object back.
  assert.equal(await page.evaluate(async (m) => (await import(m)).store.fileAttachments.other, module), 5);
  assert.equal(await page.evaluate(() => globalThis.__ovChatGptFilesHook.renew()), true);
  await page.evaluate(() => globalThis.__ovChatGptFilesHook.dispose());
  assert.equal(await page.evaluate(async (m) => (await import(m)).store.fileAttachments.pickFiles(), module), "own");
  assert.equal(await page.evaluate(() => typeof globalThis.__ovNativeFiles + typeof globalThis.__ovChatGptFilesHook),
    "undefinedundefined");
  await page.close();
});

test("the lease lapses without renewal, restoring the application's picker", async () => {
  const { page, installed } = await hookedPage();
  assert.equal(installed, true);
  await page.evaluate(() => {
    const real = Date.now.bind(Date);
    Date.now = () => real() + 16_000;
  });
  await page.waitForFunction(() => globalThis.__ovChatGptFilesHook === undefined, null, { timeout: 10_000 });
  const own = await page.evaluate(async (m) => (await import(m)).store.fileAttachments.pickFiles(), `${origin}/assets/app-shared-ab12.js`);
  assert.equal(own, "own");
  await page.close();
});

test("not exactly one app-shared module: nothing is hooked", async () => {
  const { page, installed } = await hookedPage("/two");
  assert.equal(installed, false);
  await page.close();
});
