// The bundle is reproducible: two builds of the same tree give the same bytes,
// and they are the bytes the desktop embeds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { bundle } from "../scripts/build.mjs";

test("two builds give the same bytes, the embedded ones", async () => {
  const first = await bundle();
  const second = await bundle();
  assert.ok(first.equals(second));
  const text = first.toString("utf8");
  assert.ok(text.startsWith("(()=>{") && text.endsWith("})();\n"), "one function expression called at once");
  assert.ok(!text.includes(process.cwd()), "no build paths in the bundle");
  const built = process.env.ORVELLA_BUILD_DIR && join(process.env.ORVELLA_BUILD_DIR, "bridge/sources/recorder.js");
  if (built && existsSync(built)) assert.ok(readFileSync(built).equals(first), "the build tree's bundle is the same");
  const shorter = await bundle(1500);
  assert.ok(!shorter.equals(first), "the test setting changes only test builds");
});
