// OVStyles as shipped, evaluated the way the desktop does: inside a function of
// its own, in a fresh context with nothing else of the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { stylesBundle } from "../scripts/page-scripts.mjs";

async function shipped() {
  const built = process.env.ORVELLA_BUILD_DIR && join(process.env.ORVELLA_BUILD_DIR, "bridge/sources/page_scripts/styles.js");
  if (built && existsSync(built)) return readFileSync(built, "utf8");
  return (await stylesBundle()).toString("utf8");
}
const bundle = await shipped();

function call(fn, ...args) {
  const ctx = vm.createContext({ URL });
  const text = `(()=>{${bundle};return OVStyles.${fn}(${args.map((a) => JSON.stringify(a)).join(",")});})()`;
  const value = vm.runInContext(text, ctx);
  assert.equal(vm.runInContext("typeof OVStyles", ctx), "undefined", "no global is left");
  return JSON.parse(JSON.stringify(value));
}

const site = "http://127.0.0.1:8080/css/site.css";

test("resources: url() references resolved against their sheet, in first-seen order", () => {
  const sheets = {
    [site]: { frameId: "F1", text: 'a{background:url(image.PNG?v=2)} b{src:url("../fonts/f.woff2#x") format("woff2")} c{x:url(data:image/png;base64,AA==)} d{filter:url(#f)} e{background:URL( "image.PNG?v=2" )}' },
    "http://127.0.0.1:8080/other.css": { frameId: "F2", text: "i{background:url(/css/image.PNG?v=2)}" },
  };
  assert.deepEqual(call("resources", sheets), [
    { url: "http://127.0.0.1:8080/css/image.PNG?v=2", frameId: "F2" },
    { url: "http://127.0.0.1:8080/fonts/f.woff2", frameId: "F1" },
  ]);
});

test("compile: references are inlined or made absolute, fragments kept, @charset dropped", () => {
  const sheets = { [site]: { frameId: "F", text: '@charset "utf-8";a{background:url(image.PNG?v=2)}b{src:url(f.woff2#icons)}c{x:url(plain)}d{y:url(data:,z)}' } };
  const inlined = { "http://127.0.0.1:8080/css/image.PNG?v=2": "data:image/png;base64,AAAA", "http://127.0.0.1:8080/css/f.woff2": "data:font/woff2;base64,BBBB" };
  assert.deepEqual(call("compile", sheets, inlined), {
    [site]: 'a{background:url("data:image/png;base64,AAAA")}b{src:url("data:font/woff2;base64,BBBB#icons")}c{x:url("http://127.0.0.1:8080/css/plain")}d{y:url(data:,z)}',
  });
  assert.deepEqual(call("compile", { [site]: { frameId: "F", text: '@charset "utf-8";' } }, {}), { [site]: "/* empty stylesheet */" });
});

test("compile: imports flatten into layer, supports and media rules; missing and cyclic ones do not recurse", () => {
  const base = "http://127.0.0.1:8080/";
  const sheets = {
    [base + "main.css"]: { frameId: "F", text: '@import url("part.css") layer(base) supports(display:grid) screen;@import "gone.css";m{color:red}' },
    [base + "part.css"]: { frameId: "F", text: "p{color:blue}" },
    [base + "a.css"]: { frameId: "F", text: '@import "b.css";a{x:1}' },
    [base + "b.css"]: { frameId: "F", text: '@import "a.css";b{x:2}' },
  };
  const out = call("compile", sheets, {});
  assert.equal(out[base + "main.css"], "@layer base{@supports (display:grid){@media screen{p{color:blue}}}}m{color:red}");
  assert.equal(out[base + "part.css"], "p{color:blue}");
  assert.equal(out[base + "a.css"], "b{x:2}a{x:1}");
  assert.equal(out[base + "b.css"], "a{x:1}b{x:2}");
});

test("a sheet postcss cannot parse, or with an unresolvable import, is left out and the rest compiles", () => {
  const sheets = {
    "http://127.0.0.1:8080/broken.css": { frameId: "F", text: "a{color:red;background:url(x.png)" },
    "http://127.0.0.1:8080/bad-import.css": { frameId: "F", text: '@import url("http://[::1");q{x:1}' },
    "http://127.0.0.1:8080/uses-broken.css": { frameId: "F", text: '@import "broken.css";u{x:1}' },
    "http://127.0.0.1:8080/fine.css": { frameId: "F", text: "b{background:url(y.png)}" },
  };
  assert.deepEqual(call("resources", sheets).map((r) => r.url), ["http://127.0.0.1:8080/y.png"]);
  assert.deepEqual(call("compile", sheets, {}), {
    "http://127.0.0.1:8080/uses-broken.css": "u{x:1}",
    "http://127.0.0.1:8080/fine.css": 'b{background:url("http://127.0.0.1:8080/y.png")}',
  });
});

test("compile: the capture limit still fails the whole compile", () => {
  const big = "a{content:'" + "x".repeat(7 * 1024 * 1024) + "'}";
  const sheets = { "http://h/1.css": { frameId: "F", text: big }, "http://h/2.css": { frameId: "F", text: big } };
  assert.throws(() => call("compile", sheets, {}), { message: "Styles exceed capture limit" });
});
