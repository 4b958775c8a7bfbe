// Builds the recorder into one self-contained script: a function expression
// called at once, which runs as plain statements after the capture's prelude.
//
//   node scripts/build.mjs --out recorder.js [--cpp recorder_bundle.cpp] [--ready-ms N]
//
// --cpp also writes the bundle's bytes as a C++ array for the desktop;
// --ready-ms shortens the canvas-video ready watchdog (test builds only).
// The output depends only on the sources and the lockfiles' packages, so two
// builds of the same tree give the same bytes.
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

import { browserBundle, cppByteArray } from "./embed.mjs";

function options(argv) {
  const result = { out: null, cpp: null, readyMs: 12000 };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    if (argv[i] === "--out") result.out = value;
    else if (argv[i] === "--cpp") result.cpp = value;
    else if (argv[i] === "--ready-ms") result.readyMs = Number(value);
    else throw new Error(`unknown argument ${argv[i]}`);
    i++;
  }
  if (!result.out) throw new Error("--out is required");
  if (!Number.isInteger(result.readyMs) || result.readyMs < 1) throw new Error("--ready-ms needs a positive integer");
  return result;
}

export async function bundle(readyMs = 12000) {
  return browserBundle("src/recorder/index.js", { define: { __OV_READY_MS__: String(readyMs) } });
}

function cppSource(bytes) {
  return [
    "// Generated from packages/remote-recorder by its build script; do not edit.",
    "#include <cstddef>",
    "",
    "namespace bridge::dom::detail {",
    "",
    cppByteArray("recorder_bundle", bytes),
    "}  // namespace bridge::dom::detail",
    "",
  ].join("\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = options(process.argv.slice(2));
  const bytes = await bundle(args.readyMs);
  mkdirSync(dirname(args.out), { recursive: true });
  writeFileSync(args.out, bytes);
  if (args.cpp) {
    mkdirSync(dirname(args.cpp), { recursive: true });
    writeFileSync(args.cpp, cppSource(bytes));
  }
  console.log(`recorder bundle: ${bytes.length} bytes`);
}
