// The recorder in a real page: runs, masking, styles, surfaces, points, focus,
// selections and the clipboard.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { nodeIdIn, openPage, serve, shippedBundle, startBrowser } from "./harness.mjs";

let browser;
let server;
let code;

const PAGES = {
  "/plain": `<!doctype html><title>plain</title><p id=p>hello</p><div id=box></div>`,
  "/passwords": `<!doctype html><title>pw</title>
    <input type=password id=pw value=hunter2>
    <input type=text id=auto autocomplete="new-password" value="">
    <input type=text id=plain value="visible">`,
  "/styles": `<!doctype html><title>styles</title><p>styled</p>`,
  "/surfaces": `<!doctype html><title>surfaces</title>
    <style>body{margin:0} img,canvas{display:block;position:absolute}</style>
    <div id=host></div>
    <img id=half style="left:-20px;top:10px;width:60px;height:40px" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
    <canvas id=cv width=50 height=30 style="left:100px;top:100px"></canvas>
    <img id=outside style="left:-500px;top:0;width:50px;height:50px">
    <img id=zero style="left:10px;top:200px;width:0;height:0">
    <img id=hidden style="left:10px;top:300px;width:20px;height:20px;visibility:hidden">
    <img id=gone style="left:10px;top:300px;width:20px;height:20px;display:none">
    <div class=rr-mask><img id=masked style="left:200px;top:10px;width:20px;height:20px"></div>
    <span id=text>words</span>
    <script>
      const root = document.getElementById('host').attachShadow({ mode: 'open' });
      root.innerHTML = '<img id=inner style="position:absolute;left:300px;top:10px;width:30px;height:30px">';
    </script>`,
  "/focus": `<!doctype html><title>focus</title>
    <textarea id=area>abc</textarea>
    <textarea id=ro readonly>ro</textarea>
    <input id=email type=Email value="a@b.c">
    <input id=color type=color>
    <input id=num type=number value=5>
    <input id=odd type=fancy value=x>
    <div id=edit contenteditable><b id=bold>bold</b> text</div>
    <div id=edit2 contenteditable>other</div>
    <div class=rr-mask><div id=maskedit contenteditable>secret</div></div>`,
  "/custom": `<!doctype html><title>custom</title><p id=para>p</p><my-el id=mine>m</my-el>
    <script>customElements.define('my-el', class extends HTMLElement {});
      const own = customElements.get.bind(customElements);
      customElements.get = (name) => name === 'p' ? class {} : own(name);</script>`,
  "/clipboard": `<!doctype html><title>clipboard</title><input id=field value="copy me"><p id=para>paragraph</p>`,
};

before(async () => {
  server = await serve(PAGES);
  browser = await startBrowser();
  code = await shippedBundle();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const byId = (id) => (n) => n.attributes?.id === id;
const events = (p, stream) => p.of("event", stream).map((m) => JSON.parse(m.event));

test("a second run stops the first; only the new run emits", async () => {
  const p = await openPage(browser, server.url("/plain"));
  try {
    const first = await p.inject(code);
    assert.ok(p.of("event", first).some((m) => JSON.parse(m.event).type === 2), "first full snapshot");
    const second = await p.inject(code);
    const mark = p.messages.length;
    await p.evaluate("document.getElementById('box').textContent = 'changed'; document.getElementById('p').click(); true");
    await p.waitFor((ms) => ms.slice(mark).some((m) => m.type === "event" && JSON.parse(m.event).data?.source === 0), 3000, "a mutation");
    await p.settle();
    assert.deepEqual([...new Set(p.messages.slice(mark).map((m) => m.stream))], [second]);
    // One wrapper layer: stopping the second run gives the page its own function back.
    assert.deepEqual(await p.evaluate(
      "window.__ovBridge.stop(); [document.execCommand === Document.prototype.execCommand, Object.hasOwn(document, 'execCommand'), Object.hasOwn(navigator.clipboard, 'writeText')]"),
      [true, false, false]);
  } finally {
    await p.close();
  }
});

test("the stop expression stops only its own stream", async () => {
  const p = await openPage(browser, server.url("/plain"));
  const stopExpression = (stream) =>
    `(()=>{if(window.__ovStream===${JSON.stringify(stream)}){window.__ovBridge?.stop();delete window.__ovStream;return true}return false})()`;
  try {
    const stream = await p.inject(code);
    assert.equal(await p.evaluate(stopExpression(randomUUID())), false);
    const mark = p.messages.length;
    await p.evaluate("document.getElementById('box').textContent = 'still'; true");
    await p.waitFor((ms) => ms.slice(mark).some((m) => m.type === "event"), 3000, "an event of the running recorder");
    assert.equal(await p.evaluate(stopExpression(stream)), true);
    assert.equal(await p.evaluate("'__ovStream' in window"), false);
    const after = p.messages.length;
    await p.evaluate("document.getElementById('box').textContent = 'stopped'; window.__ovBridge.styles({}); true");
    await p.settle();
    assert.equal(p.messages.length, after, "a stopped run sends nothing");
  } finally {
    await p.close();
  }
});

test("password fields are masked, also after a show-password toggle and by autocomplete", async () => {
  const p = await openPage(browser, server.url("/passwords"));
  try {
    const stream = await p.inject(code);
    const snapshot = events(p, stream).find((e) => e.type === 2);
    const pwId = nodeIdIn(p.messages, byId("pw"));
    const plainId = nodeIdIn(p.messages, byId("plain"));
    assert.ok(pwId > 0 && plainId > 0);
    assert.match(JSON.stringify(snapshot), /"value":"\*{7}"/);
    assert.match(JSON.stringify(snapshot), /"value":"visible"/);

    await p.page.click("#pw");
    await p.page.keyboard.type("xy");
    await p.evaluate("document.getElementById('pw').type = 'text'; true");
    await p.page.keyboard.type("z");
    await p.page.click("#auto");
    await p.page.keyboard.type("abc");
    await p.page.click("#plain");
    await p.page.keyboard.type("!");
    await p.settle();
    await p.waitFor(() => events(p, stream).some((e) => e.data?.source === 5 && e.data.id === plainId), 3000, "plain input");

    const inputs = events(p, stream).filter((e) => e.type === 3 && e.data.source === 5);
    const textOf = (id) => inputs.filter((e) => e.data.id === id).map((e) => e.data.text);
    assert.deepEqual(textOf(pwId).at(-1), "*".repeat(10), "toggled field still masked");
    assert.ok(textOf(pwId).every((t) => /^\*+$/.test(t)));
    const autoId = nodeIdIn(p.messages, byId("auto"));
    assert.equal(textOf(autoId).at(-1), "***");
    assert.equal(textOf(plainId).at(-1), "visible!");
    const typeChange = events(p, stream)
      .filter((e) => e.type === 3 && e.data.source === 0)
      .flatMap((e) => e.data.attributes)
      .find((a) => a.id === pwId);
    assert.equal(typeChange.attributes.type, "password", "attribute changes keep the password type");

    const focus = await p.evaluate("document.getElementById('pw').focus(); window.__ovBridge.focus()");
    assert.deepEqual(focus, { kind: "password", nodeId: pwId, length: 10, selection: focus.selection });

    // Copying from the toggled field publishes nothing.
    const copied = await p.evaluate(
      "const f = document.getElementById('pw'); f.focus(); f.select(); document.execCommand('copy')", { gesture: true });
    assert.equal(typeof copied, "boolean");
    await p.settle();
    assert.equal(p.of("clipboard").length, 0);
    assert.ok(!p.messages.some((m) => JSON.stringify(m).includes("hunter2")), "the password never leaves the page");
  } finally {
    await p.close();
  }
});

test("styles: the first report is sent even when empty, unchanged lists are not sent again", async () => {
  const p = await openPage(browser, server.url("/styles"));
  try {
    const stream = await p.inject(code);
    assert.deepEqual(p.of("styles", stream).map((m) => m.sheets), [[]]);
    await p.evaluate("window.__ovBridge.styles({}); true");
    await p.settle();
    assert.equal(p.of("styles", stream).length, 1, "same list, no report");
    const href = server.url("/sheet.css");
    await p.evaluate(`const l = document.createElement('link'); l.rel = 'stylesheet'; l.media = 'screen'; l.href = ${JSON.stringify(href)}; document.head.append(l); true`);
    const listed = await p.waitFor(() => p.of("styles", stream)[1], 3000, "a second styles report");
    assert.equal(listed.sheets.length, 1);
    assert.deepEqual({ ...listed.sheets[0], nodeId: 0 }, { nodeId: 0, css: "", media: "screen", disabled: false });
    await p.evaluate(`window.__ovBridge.styles({ ${JSON.stringify(href)}: 'p{color:red}' }); true`);
    const keyed = await p.waitFor(() => p.of("styles", stream)[2], 3000, "a re-keyed styles report");
    assert.equal(keyed.sheets[0].css, "p{color:red}");
    assert.deepEqual(Object.keys(keyed), ["type", "stream", "sheets"]);
  } finally {
    await p.close();
  }
});

test("surfaces: clip, exclusions, image layout and shadow content first; points", async () => {
  const p = await openPage(browser, server.url("/surfaces"));
  try {
    await p.inject(code);
    const id = (name) => nodeIdIn(p.messages, byId(name));
    const view = await p.evaluate("window.__ovBridge.surfaces()");
    assert.deepEqual(view.surfaces.map((s) => s.nodeId), [id("inner"), id("half"), id("cv")]);
    const half = view.surfaces[1];
    assert.deepEqual(half.rect, { x: -20, y: 10, width: 60, height: 40 });
    assert.deepEqual(half.clip, { x: 0, y: 10, width: 40, height: 40 });
    assert.deepEqual(half.layout, { width: 60, height: 40 });
    assert.deepEqual(Object.keys(half), ["nodeId", "layout", "rect", "clip"]);
    assert.equal("layout" in view.surfaces[2], false, "a canvas has no layout");
    assert.equal(typeof view.width, "number");

    const textNode = nodeIdIn(p.messages, (n) => n.type === 3 && n.textContent === "words");
    const point = await p.evaluate(`window.__ovBridge.point(${textNode}, 0.5, 0.5)`);
    const box = await p.evaluate("(() => { const r = document.getElementById('text').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()");
    assert.deepEqual(point, box);
    assert.deepEqual(await p.evaluate(`window.__ovBridge.point(${id("cv")}, 0, 1)`), { x: 100, y: 130 });
    await p.evaluate("document.getElementById('cv').remove(); true");
    assert.equal(await p.evaluate(`window.__ovBridge.point(${id("cv")}, 0.5, 0.5)`), null);
    assert.equal(await p.evaluate("window.__ovBridge.point(987654, 0.5, 0.5)"), null);
  } finally {
    await p.close();
  }
});

test("focus kinds", async () => {
  const p = await openPage(browser, server.url("/focus"));
  try {
    await p.inject(code);
    const id = (name) => nodeIdIn(p.messages, byId(name));
    const focusOf = (name) => p.evaluate(`document.getElementById('${name}').focus(); window.__ovBridge.focus()`);
    assert.deepEqual(await focusOf("area"), { kind: "control", nodeId: id("area"), value: "abc", selection: { start: 0, end: 0, direction: "forward" } });
    assert.equal((await focusOf("email")).kind, "control", "the type attribute decides, case-insensitively");
    assert.deepEqual(await focusOf("num"), { kind: "control", nodeId: id("num"), value: "5", selection: null });
    for (const name of ["ro", "color", "odd", "maskedit"]) assert.deepEqual(await focusOf(name), { kind: "proxy" }, name);
    await p.evaluate("document.getElementById('area').value = 'x'.repeat(1000001); true");
    assert.deepEqual(await focusOf("area"), { kind: "proxy" });
    await p.evaluate("document.getElementById('area').value = 'abc'; true");

    const edit = await p.evaluate(
      "(() => { const b = document.getElementById('bold').firstChild; document.getElementById('edit').focus(); getSelection().setBaseAndExtent(b, 1, b, 3); return window.__ovBridge.focus(); })()");
    const boldText = nodeIdIn(p.messages, (n) => n.type === 3 && n.textContent === "bold");
    assert.deepEqual(edit, { kind: "editable", nodeId: id("edit"), selection: { anchor: { nodeId: boldText, offset: 1 }, focus: { nodeId: boldText, offset: 3 } } });
    const across = await p.evaluate(
      "(() => { const a = document.getElementById('bold').firstChild; const b = document.getElementById('edit2').firstChild; getSelection().setBaseAndExtent(a, 0, b, 2); return window.__ovBridge.focus(); })()");
    assert.equal(across.selection, null, "a selection across two hosts is not read");

    // Focus reports are coalesced per microtask and carry sequence 0.
    const mark = p.messages.length;
    await p.page.click("#area");
    await p.page.keyboard.type("d");
    await p.settle();
    const reports = p.messages.slice(mark).filter((m) => m.type === "focus");
    assert.ok(reports.length >= 1 && reports.every((m) => m.sequence === 0));
    assert.equal(reports.at(-1).focus.value, "abcd");
  } finally {
    await p.close();
  }
});

test("select focuses first, then applies control and DOM selections", async () => {
  const p = await openPage(browser, server.url("/focus"));
  try {
    await p.inject(code);
    const id = (name) => nodeIdIn(p.messages, byId(name));
    const boldText = nodeIdIn(p.messages, (n) => n.type === 3 && n.textContent === "bold");
    assert.equal(await p.evaluate(`window.__ovBridge.select(${id("area")}, {start: 1, end: 2, direction: "backward"})`), true);
    assert.deepEqual(await p.evaluate("(() => { const a = document.activeElement; return [a.id, a.selectionStart, a.selectionEnd, a.selectionDirection]; })()"), ["area", 1, 2, "backward"]);
    const dom = `{anchor: {nodeId: ${boldText}, offset: 0}, focus: {nodeId: ${boldText}, offset: 4}}`;
    assert.equal(await p.evaluate(`window.__ovBridge.select(${id("edit")}, ${dom})`), true);
    assert.equal(await p.evaluate("getSelection().toString()"), "bold");
    const tooFar = `{anchor: {nodeId: ${boldText}, offset: 0}, focus: {nodeId: ${boldText}, offset: 5}}`;
    assert.equal(await p.evaluate(`document.getElementById('area').focus(); window.__ovBridge.select(${id("edit")}, ${tooFar})`), false);
    assert.equal(await p.evaluate("document.activeElement.id"), "edit", "a refused selection still moves the focus");
    assert.equal(await p.evaluate(`window.__ovBridge.select(${id("edit")}, {start: 0, end: 1, direction: "none"})`), false);
    assert.equal(await p.evaluate("window.__ovBridge.select(424242, {start: 0, end: 1, direction: 'none'})"), false);
  } finally {
    await p.close();
  }
});

test("clipboard: the latest writeText wins, failures pass through, execCommand copy and the page's own text", async () => {
  const p = await openPage(browser, server.url("/clipboard"), { permissions: ["clipboard-read", "clipboard-write"] });
  try {
    // A writeText of the page's own that the test releases by hand.
    await p.evaluate(`(() => {
      window.__pending = [];
      navigator.clipboard.writeText = function (text) {
        return new Promise((resolve, reject) => window.__pending.push({ text, resolve, reject }));
      };
      return true; })()`);
    const stream = await p.inject(code);
    await p.evaluate("window.__a = navigator.clipboard.writeText('first'); window.__b = navigator.clipboard.writeText('second'); true");
    await p.evaluate("window.__pending[1].resolve(); window.__pending[0].resolve(); Promise.all([window.__a, window.__b]).then(() => true)");
    await p.settle();
    assert.deepEqual(p.of("clipboard", stream).map((m) => [m.sequence, m.text]), [[2, "second"]]);

    await p.evaluate("window.__c = navigator.clipboard.writeText('refused').catch((e) => e.message); true");
    const refused = await p.evaluate("window.__pending[2].reject(new Error('denied')); window.__c");
    assert.equal(refused, "denied");
    await p.settle();
    assert.equal(p.of("clipboard", stream).length, 1, "a failed write publishes nothing");

    const ok = await p.evaluate("const f = document.getElementById('field'); f.focus(); f.setSelectionRange(0, 4); document.execCommand('copy')", { gesture: true });
    assert.equal(ok, true);
    await p.evaluate(`document.addEventListener('copy', (e) => { e.preventDefault(); e.clipboardData.setData('Text', 'page text'); }, { once: true }); true`);
    await p.evaluate("document.execCommand('copy')", { gesture: true });
    await p.settle();
    assert.deepEqual(p.of("clipboard", stream).map((m) => [m.sequence, m.text]), [[2, "second"], [4, "copy"], [5, "page text"]]);
    assert.deepEqual(Object.keys(p.of("clipboard", stream)[0]), ["type", "stream", "sequence", "text"]);

    // Stopping gives the page back its own functions.
    assert.equal(await p.evaluate("const own = navigator.clipboard.writeText; window.__ovBridge.stop(); navigator.clipboard.writeText !== own"), true);
  } finally {
    await p.close();
  }
});

test("a custom-element flag stays only on tag names with a hyphen", async () => {
  const p = await openPage(browser, server.url("/custom"));
  try {
    await p.inject(code);
    const flag = (id) => {
      let found;
      nodeIdIn(p.messages, (n) => {
        if (n.attributes?.id === id) found = n.isCustom;
        return false;
      });
      return found;
    };
    assert.equal(flag("para"), false);
    assert.equal(flag("mine"), true);
  } finally {
    await p.close();
  }
});
