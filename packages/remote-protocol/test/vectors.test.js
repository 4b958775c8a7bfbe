// Runs every shared vector file against the schemas: each case that names a
// schema must get the verdict it records, and a case may only disagree with
// the desktop's verdict where it says so.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as protocol from "../src/index.js";

const folder = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "vectors");
const files = fs.readdirSync(folder).filter((f) => f.endsWith(".json")).sort();

// Every case where the desktop and the package are meant to disagree. A new
// difference must be added here on purpose (and in the C++ runner's list).
const EXPECTED_DIFFERENCES = [
  "focus.json: control focus without selection",
  "focus.json: control selection in array form",
  "focus.json: document selection with position arrays",
  "focus.json: password array with null selection",
  "focus.json: proxy focus with further members",
  "focus.json: selection with a fraction",
  "input.json: app-action has no handler",
  "input.json: hover in array form",
  "input.json: key name as a single-key map",
  "input.json: key with a stream in braces",
  "input.json: key with modifiers 1.0",
  "input.json: open",
  "input.json: operation in array form",
  "input.json: operation with an id in braces",
  "input.json: select in array form",
  "input.json: sync with an extra member",
  "media.json: offer with a plus in the stun port",
  "media.json: offer with stun port 70000",
  "media.json: stream in braces",
  "menus.json: menu answer in array form",
  "menus.json: menu request with a repeated entry id",
  "menus.json: menu request with a repeated member",
  "pickers.json: roots with a further member",
  "pickers.json: upload end with a further member",
  "pickers.json: upload in array form",
  "session.json: application-detach as urn",
  "session.json: application-detach in array form",
  "session.json: application-detach in braces",
  "session.json: application-detach with bare digits",
  "session.json: application-detach with version digit 0",
  "session.json: application-open with any application text",
  "session.json: discover-apps with null catalog",
  "session.json: error message of 500 astral characters",
  "session.json: error message of 501 astral characters",
  "session.json: error message of 501 characters",
  "session.json: state message of 600 characters",
  "styles.json: node id 5.0",
  "styles.json: sheet in array form",
  "window.json: resize stream as urn",
];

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

const differences = [];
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
        if ("differs" in c) differences.push(`${file}: ${c.name}`);
      });
    }
  });
}

test("the set of intended differences is pinned", () => {
  assert.deepEqual([...differences].sort(), [...EXPECTED_DIFFERENCES].sort());
});
