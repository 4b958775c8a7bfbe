// Runs every shared vector file against the schemas: each case that names a
// schema must get the verdict it records, and a case may only disagree with
// the desktop's verdict where it says so with "differs" and the reason. The
// vector files are the one list of intended differences; the C++ runner holds
// the desktop to the same marks.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as protocol from "../src/index.js";

// The desktop's relay check of canvas-video messages, which the package mirrors
// rule for rule: each such case must get the same fixed text (or pass) here too.
const VIDEO_READERS = {
  "media::validate_video_message/page": protocol.VIDEO_DIRECTIONS.pageToViewer,
  "media::validate_video_message/viewer": protocol.VIDEO_DIRECTIONS.viewerToPage,
};
const FIXED_VIDEO_TEXTS = new Set(Object.values(protocol.VIDEO_TEXTS));

function checkVideoCase(c) {
  const verdict = protocol.validateVideoMessage(JSON.parse(c.input), VIDEO_READERS[c.reader]);
  if ("output" in c) assert.equal(verdict, null, "the relay check passes the message");
  else if (FIXED_VIDEO_TEXTS.has(c.error)) assert.equal(verdict, c.error, "the relay check gives the same text");
  else assert.ok(verdict !== null && !FIXED_VIDEO_TEXTS.has(verdict), "a shape failure has no fixed text");
}

const folder = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "vectors");
const files = fs.readdirSync(folder).filter((f) => f.endsWith(".json")).sort();

// The window-stream pages the vectors may name.
protocol.configureServiceOrigins(["https://service.test", "https://next.service.test"]);

function accepts(schema, input) {
  let value;
  try {
    value = JSON.parse(input);
  } catch {
    return false;
  }
  return schema.safeParse(value).success;
}

for (const file of files) {
  const { cases } = JSON.parse(fs.readFileSync(path.join(folder, file), "utf8"));
  test(file, async (t) => {
    assert.ok(Array.isArray(cases) && cases.length > 0, "a vector file holds cases");
    const names = new Set();
    for (const c of cases) {
      await t.test(c.name, () => {
        assert.ok(!names.has(c.name), "case names are unique within a file");
        names.add(c.name);
        assert.equal(typeof c.reader, "string");
        assert.equal(typeof c.input, "string");
        assert.ok(("output" in c) !== ("error" in c), "a case has either an output or an error");
        if (c.reader in VIDEO_READERS) checkVideoCase(c);
        if (!("schema" in c)) {
          assert.ok(!("zod" in c) && !("differs" in c), "zod and differs need a schema");
          return;
        }
        const schema = protocol[c.schema];
        assert.ok(schema && typeof schema.safeParse === "function", `${c.schema} is an exported schema`);
        assert.equal(typeof c.zod, "boolean");
        assert.equal(accepts(schema, c.input), c.zod, `the package ${c.zod ? "accepts" : "refuses"} the input`);
        const desktopAccepts = "output" in c;
        assert.equal("differs" in c, desktopAccepts !== c.zod, "differs marks exactly the disagreeing cases");
        if ("differs" in c) {
          assert.ok(typeof c.differs === "string" && c.differs.trim() !== "", "a difference gives its reason");
        }
      });
    }
  });
}
