// The native hooks as shipped, in a vm context: picks, limits, leases, disposal.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hookContext, settle } from "./hook_context.mjs";

const plain = (value) => JSON.parse(JSON.stringify(value));

test("file picks: one at a time, finished by id, ten minutes at most", async () => {
  const h = hookContext();
  assert.equal(h.run("files"), true);
  const first = h.eval(`__ovNativeFiles.pick({multiple:true,accept:".png"}, "T1")`);
  const second = await h.eval(`__ovNativeFiles.pick({multiple:false,accept:""})`);
  assert.deepEqual(plain(second), []);
  assert.equal(h.calls.length, 1);
  const { name, payload } = h.calls[0];
  assert.equal(name, "__ovNativeFileRequest");
  assert.deepEqual(payload, { id: payload.id, options: { multiple: true, accept: ".png" }, targetId: "T1" });
  assert.equal(h.eval(`__ovNativeFiles.finish("other", ["/x"])`), false);
  assert.equal(h.eval(`__ovNativeFiles.finish(${JSON.stringify(payload.id)}, ["/home/u/a.png"])`), true);
  assert.deepEqual(plain(await first), ["/home/u/a.png"]);
  assert.equal(h.eval(`__ovNativeFiles.finish(${JSON.stringify(payload.id)}, [])`), false);

  const lapsing = h.eval(`__ovNativeFiles.pick({multiple:false,accept:""})`);
  assert.equal("targetId" in h.calls[1].payload, false);
  h.advance(599_999);
  let done = false;
  lapsing.then(() => (done = true));
  await settle();
  assert.equal(done, false);
  h.advance(1);
  assert.deepEqual(plain(await lapsing), []);
  assert.equal(h.pendingTimers(), 0);
});

test("file picks: a throwing binding, disposal and re-evaluation give empty answers", async () => {
  const h = hookContext({ __ovNativeFileRequest: () => { throw new Error("gone"); } });
  h.run("files");
  assert.deepEqual(plain(await h.eval(`__ovNativeFiles.pick({multiple:false,accept:""})`)), []);
  const bound = hookContext();
  bound.run("files");
  const waiting = bound.eval(`__ovNativeFiles.pick({multiple:false,accept:""})`);
  bound.run("files"); // disposes the earlier instance
  assert.deepEqual(plain(await waiting), []);
  bound.eval(`__ovNativeFiles.dispose()`);
  assert.equal(bound.eval(`typeof __ovNativeFiles`), "undefined");
});

test("file picks in a main process take their ids from node:crypto", async () => {
  const h = hookContext({ crypto: undefined, require: (name) => ({ randomUUID: () => `id-from-${name}` }) });
  h.run("files");
  h.eval(`__ovNativeFiles.pick({multiple:false,accept:""})`);
  assert.equal(h.calls[0].payload.id, "id-from-node:crypto");
  const m = hookContext({
    crypto: undefined,
    process: { mainModule: { require(name) { return { randomUUID: () => `main-${name}-${this === m.ctx.process.mainModule}` }; } } },
  });
  m.run("directories");
  m.eval(`__ovDirectories.pick({multiple:false})`);
  assert.equal(m.calls[0].payload.id, "main-node:crypto-true");
});

test("directory picks: a newer pick replaces the older, which gets no folder", async () => {
  const h = hookContext();
  assert.equal(h.run("directories"), true);
  const older = h.eval(`__ovDirectories.pick({multiple:false})`);
  const newer = h.eval(`__ovDirectories.pick({multiple:true,defaultPath:"/srv"}, "T")`);
  assert.deepEqual(plain(await older), []);
  assert.equal(h.calls.length, 2);
  assert.deepEqual(h.calls[1].payload.options, { multiple: true, defaultPath: "/srv" });
  assert.equal(h.eval(`__ovDirectories.finish(${JSON.stringify(h.calls[0].payload.id)}, ["/a"])`), false);
  assert.equal(h.eval(`__ovDirectories.finish(${JSON.stringify(h.calls[1].payload.id)}, ["/a"])`), true);
  assert.deepEqual(plain(await newer), ["/a"]);
  const lapsing = h.eval(`__ovDirectories.pick({multiple:false})`);
  h.advance(600_000);
  assert.deepEqual(plain(await lapsing), []);
});

const chain = (depth) => {
  let item = { label: "leaf", id: "leaf" };
  for (let i = 0; i < depth; i++) item = { label: `level${i}`, submenu: [item] };
  return [item];
};

test("menus: flattening limits", async () => {
  const cases = [
    { name: "200 items", template: Array.from({ length: 200 }, (_, i) => ({ label: `i${i}` })), sent: true },
    { name: "201 items", template: Array.from({ length: 201 }, (_, i) => ({ label: `i${i}` })), sent: false },
    { name: "8 levels below the top", template: chain(8), sent: true },
    { name: "9 levels below the top", template: chain(9), sent: false },
    { name: "not an array", template: { label: "x" }, sent: false },
    { name: "an item that is no object", template: [{ label: "a" }, "b"], sent: false },
  ];
  for (const c of cases) {
    const h = hookContext();
    h.run("menus");
    const picked = h.eval(`__ovMenuRequests.pick(${JSON.stringify(c.template)})`);
    assert.equal(h.calls.length, c.sent ? 1 : 0, c.name);
    if (!c.sent) assert.equal(await picked, null, c.name);
  }
});

test("menus: keys, parents, kinds and the application's ids", async () => {
  const h = hookContext();
  h.run("menus");
  const template = [
    { label: "Copy", id: "copy", accelerator: "CmdOrCtrl+C" },
    { type: "separator" },
    { label: "More", enabled: false, submenu: [{ label: "Inner", id: "inner" }] },
    { label: "Undo", role: "undo", id: "undo" },
    { label: "Wrap", type: "checkbox", checked: 1 },
    { label: "Bold", type: "checkbox", checked: true },
  ];
  const picked = h.eval(`__ovMenuRequests.pick(${JSON.stringify(template)})`);
  const { id, items } = h.calls[0].payload;
  const row = (key, parent, label, type, enabled, checked, accelerator = "") =>
    ({ id: key, parent, label, type, enabled, checked, accelerator });
  assert.deepEqual(items, [
    row("0", "", "Copy", "normal", true, false, "CmdOrCtrl+C"),
    row("1", "", "", "separator", true, false),
    row("2", "", "More", "submenu", false, false),
    row("3", "2", "Inner", "normal", false, false),
    row("4", "", "Undo", "normal", false, false),
    row("5", "", "Wrap", "checkbox", true, false),
    row("6", "", "Bold", "checkbox", true, true),
  ]);
  assert.equal(h.eval(`__ovMenuRequests.finish("other", "0")`), false);
  assert.equal(h.eval(`__ovMenuRequests.finish(${JSON.stringify(id)}, "0")`), true);
  assert.equal(await picked, "copy");

  const unnamed = h.eval(`__ovMenuRequests.pick(${JSON.stringify(template)})`);
  h.eval(`__ovMenuRequests.finish(${JSON.stringify(h.calls[1].payload.id)}, "5")`);
  assert.equal(await unnamed, null);

  const older = h.eval(`__ovMenuRequests.pick([{label:"a"}])`);
  const newer = h.eval(`__ovMenuRequests.pick([{label:"b"}])`);
  assert.equal(await older, null);
  h.advance(59_999);
  assert.equal(h.eval(`__ovMenuRequests.finish(${JSON.stringify(h.calls[3].payload.id)}, null)`), true);
  assert.equal(await newer, null);
  const lapsing = h.eval(`__ovMenuRequests.pick([{label:"c", id:"c"}])`);
  h.advance(60_000);
  assert.equal(await lapsing, null);
});

test("probe: only an own ipcRenderer with an invoke function", () => {
  const h = hookContext();
  const probe = h.fn("probe");
  const ipc = { invoke() {} };
  assert.equal(probe.call({ ipcRenderer: ipc }), ipc);
  assert.equal(probe.call(Object.create({ ipcRenderer: ipc })), undefined);
  assert.equal(probe.call({ ipcRenderer: { invoke: 1 } }), undefined);
  assert.equal(probe.call({ ipcRenderer: null }), undefined);
});

function fakeIpc() {
  const emitted = [];
  const own = [];
  const ipc = {
    invoke(...args) {
      own.push(args);
      return Promise.resolve("own");
    },
    emit: (...args) => emitted.push(args),
  };
  return { ipc, emitted, own };
}

function ipcHooked(extra) {
  const h = hookContext(extra);
  h.run("files");
  h.run("directories");
  h.run("menus");
  const f = fakeIpc();
  assert.equal(h.fn("ipc").call(f.ipc), true);
  return { h, ...f };
}

test("ipc: workspace roots, menus and file fetches go to the hooks", async () => {
  const { h, ipc, emitted, own } = ipcHooked();
  const roots = ipc.invoke("codex_desktop:message-from-view", { type: "electron-pick-workspace-root-option", hostId: "local", allowMultiple: 1 });
  assert.deepEqual(h.calls[0].payload.options, { multiple: false });
  h.eval(`__ovDirectories.finish(${JSON.stringify(h.calls[0].payload.id)}, ["/w/a", "/w/b"])`);
  assert.equal(await roots, undefined);
  assert.deepEqual(plain(emitted), [
    ["codex_desktop:message-for-view", {}, { type: "workspace-root-option-picked", root: "/w/a" }],
    ["codex_desktop:message-for-view", {}, { type: "workspace-root-option-picked", root: "/w/b" }],
  ]);

  const menu = ipc.invoke("codex_desktop:show-context-menu", [{ label: "Open", id: "open" }]);
  h.eval(`__ovMenuRequests.finish(${JSON.stringify(h.calls[1].payload.id)}, "0")`);
  assert.deepEqual(plain(await menu), { id: "open" });

  const fetchFiles = (url, body) => ipc.invoke("codex_desktop:message-from-view", { type: "fetch", url, requestId: "r1", body });
  const many = fetchFiles("vscode://codex/pick-files", JSON.stringify({ acceptedFileExtensions: ["png", ".jpg", 3] }));
  assert.deepEqual(h.calls[2].payload.options, { multiple: true, accept: ".png,.jpg" });
  h.eval(`__ovNativeFiles.finish(${JSON.stringify(h.calls[2].payload.id)}, ["C:\\\\u\\\\a.png", "/u/b.jpg"])`);
  assert.equal(await many, undefined);
  assert.deepEqual(plain(emitted.at(-1)), ["codex_desktop:message-for-view", {}, {
    type: "fetch-response", requestId: "r1", responseType: "success", status: 200, headers: {},
    body: { files: [{ path: "C:\\u\\a.png", fsPath: "C:\\u\\a.png", label: "a.png" }, { path: "/u/b.jpg", fsPath: "/u/b.jpg", label: "b.jpg" }] },
  }]);
  const one = fetchFiles("vscode://codex/pick-file", JSON.stringify({ imagesOnly: true }));
  assert.deepEqual(h.calls[3].payload.options, { multiple: false, accept: "image/*" });
  h.eval(`__ovNativeFiles.finish(${JSON.stringify(h.calls[3].payload.id)}, [])`);
  await one;
  assert.deepEqual(plain(emitted.at(-1)[2].body), { file: null });

  // What the hooks do not take goes to the application's own invoke.
  assert.equal(await fetchFiles("vscode://codex/pick-files", "{not json"), "own");
  assert.equal(await ipc.invoke("codex_desktop:message-from-view", { type: "electron-pick-workspace-root-option", hostId: "remote" }), "own");
  assert.equal(await ipc.invoke("other", 1, 2), "own");
  assert.deepEqual(own.at(-1), ["other", 1, 2]);
});

test("ipc: external links, their limit, time limit and answers", async () => {
  const { h, ipc } = ipcHooked();
  const open = (url) => ipc.invoke("codex_desktop:message-from-view", { type: "open-in-browser", url });
  const first = open("HTTPS://example.test/a");
  assert.deepEqual(h.calls[0], { name: "__ovChatGptExternal", payload: { id: 1, url: "HTTPS://example.test/a" } });
  assert.equal(h.eval(`__ovChatGptExternalHook.finish(1, true)`), true);
  assert.equal(await first, undefined);
  const refused = open("https://example.test/b");
  h.eval(`__ovChatGptExternalHook.finish(2, false)`);
  await assert.rejects(refused, { message: "OV controlled browser failed" });
  assert.equal(await open("file:///etc/passwd"), "own");

  const waiting = Array.from({ length: 32 }, (_, i) => open(`https://example.test/${i}`));
  waiting.forEach((p) => p.catch(() => {}));
  const before = h.calls.length;
  await assert.rejects(open("https://example.test/33"), { message: "Too many external requests" });
  assert.equal(h.calls.length, before);
  for (let i = 0; i < 3; i++) {
    h.advance(10_000);
    h.eval(`__ovChatGptExternalHook.renew()`);
  }
  for (const p of waiting) await assert.rejects(p, { message: "OV browser unavailable" });
});

test("ipc: the lease lapses without renewal and disposal restores invoke", async () => {
  const { h, ipc } = ipcHooked();
  const hooked = ipc.invoke;
  h.advance(14_000);
  h.eval(`__ovChatGptExternalHook.renew()`);
  h.advance(15_000);
  assert.equal(ipc.invoke, hooked);
  const folder = ipc.invoke("codex_desktop:message-from-view", { type: "electron-pick-workspace-root-option" });
  h.advance(1_000);
  h.advance(1_000);
  assert.notEqual(ipc.invoke, hooked);
  assert.equal(await ipc.invoke("x"), "own");
  assert.equal(await folder, undefined); // its pick was disposed with no folder
  assert.equal(h.eval(`typeof __ovChatGptExternalHook + typeof __ovNativeFiles + typeof __ovDirectories + typeof __ovMenuRequests`),
    "undefined".repeat(4));
  assert.equal(h.pendingTimers(), 0);
});
