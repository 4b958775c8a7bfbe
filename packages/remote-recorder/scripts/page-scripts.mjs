// Builds the scripts the desktop evaluates in captured pages besides the
// recorder: the native hooks (shipped as written, one text each) and the
// OVStyles bundle (postcss and postcss-value-parser with our own part).
//
//   node scripts/page-scripts.mjs --out-dir DIR [--cpp page_scripts.cpp]
//
// DIR receives styles.js; --cpp writes every text as a C++ byte array. The
// output depends only on the sources and the lockfile's packages.
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { browserBundle, cppByteArray, root } from "./embed.mjs";

export const hookNames = ["files", "directories", "menus", "attachments", "probe", "ipc", "dialog"];

export async function stylesBundle() {
  return browserBundle("src/styles/index.js", { globalName: "OVStyles" });
}

export function hookText(name) {
  return readFileSync(join(root, "src/hooks", `${name}.js`));
}

function cppSource(styles) {
  return [
    "// Generated from packages/remote-recorder by scripts/page-scripts.mjs; do not edit.",
    "#include <cstddef>",
    "",
    "namespace bridge::page_scripts {",
    "",
    ...hookNames.map((n) => cppByteArray(`${n}_hook`, hookText(n))),
    cppByteArray("styles_bundle", styles),
    "}  // namespace bridge::page_scripts",
    "",
  ].join("\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  let outDir = null;
  let cpp = null;
  for (let i = 0; i < args.length; i += 2) {
    if (args[i] === "--out-dir") outDir = args[i + 1];
    else if (args[i] === "--cpp") cpp = args[i + 1];
    else throw new Error(`unknown argument ${args[i]}`);
  }
  if (!outDir) throw new Error("--out-dir is required");
  const styles = await stylesBundle();
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, "styles.js"), styles);
  if (cpp) {
    mkdirSync(dirname(cpp), { recursive: true });
    writeFileSync(cpp, cppSource(styles));
  }
  console.log(`styles bundle: ${styles.length} bytes`);
}
