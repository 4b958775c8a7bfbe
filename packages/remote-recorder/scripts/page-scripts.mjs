// Builds the scripts the desktop evaluates in captured pages besides the
// recorder: the native hooks (shipped as written, one text each) and the
// OVStyles bundle (postcss and postcss-value-parser with our own part).
//
//   node scripts/page-scripts.mjs --out-dir DIR [--cpp page_scripts.cpp]
//
// DIR receives styles.js; --cpp writes every text as a C++ byte array. The
// output depends only on the sources and the lockfile's packages.
import { build } from "esbuild";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
export const hookNames = ["files", "directories", "menus", "attachments", "probe", "ipc", "dialog"];

export async function stylesBundle() {
  const result = await build({
    entryPoints: [join(root, "src/styles/index.js")],
    absWorkingDir: root,
    bundle: true,
    format: "iife",
    globalName: "OVStyles",
    platform: "browser",
    target: "chrome110",
    minify: true,
    legalComments: "none",
    charset: "ascii",
    sourcemap: false,
    write: false,
    logLevel: "error",
  });
  return Buffer.from(result.outputFiles[0].contents);
}

export function hookText(name) {
  return readFileSync(join(root, "src/hooks", `${name}.js`));
}

function cppArray(name, bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push(Array.from(bytes.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, "0")}`).join(","));
  }
  return [
    `extern const unsigned char ${name}_bytes[${bytes.length}] = {`,
    lines.join(",\n"),
    "};",
    `extern const std::size_t ${name}_size = ${bytes.length};`,
    "",
  ].join("\n");
}

function cppSource(styles) {
  return [
    "// Generated from packages/remote-recorder by scripts/page-scripts.mjs; do not edit.",
    "#include <cstddef>",
    "",
    "namespace bridge::page_scripts {",
    "",
    ...hookNames.map((n) => cppArray(`${n}_hook`, hookText(n))),
    cppArray("styles_bundle", styles),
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
