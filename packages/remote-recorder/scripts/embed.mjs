// What the package's build scripts share: one esbuild browser bundle, built in
// memory, and the C++ byte array that embeds a text in the desktop. Both give
// the same bytes for the same sources and lockfile packages.
import { build } from "esbuild";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const root = join(dirname(fileURLToPath(import.meta.url)), "..");

// Bundles `entry` (relative to the package) into one minified iife for Chromium;
// `extra` adds esbuild options (a global name, defines).
export async function browserBundle(entry, extra = {}) {
  const result = await build({
    entryPoints: [join(root, entry)],
    absWorkingDir: root,
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "chrome110",
    minify: true,
    legalComments: "none",
    charset: "ascii",
    sourcemap: false,
    write: false,
    logLevel: "error",
    ...extra,
  });
  return Buffer.from(result.outputFiles[0].contents);
}

// `<name>_bytes` and `<name>_size` as C++ definitions, 24 bytes a line.
export function cppByteArray(name, bytes) {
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
