// scripts/check-deps on small scratch trees: a clean tree in the shape of ours passes, and
// each tree with one violation fails, naming it. The symbol cases build the tree's libraries
// into archives with cc and ar and run the check's --symbols mode on them; the compiled cases
// build the tree with CMake and Ninja, through a stand-in for cmake/Orvella.cmake, and run its
// --compiled mode on that build.
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, writeFile, copyFile, rm, symlink } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const run = promisify(execFile);
// Far more than a run takes: only a hung check reaches it.
const limit = 120_000 * Number(process.env.ORVELLA_TEST_TIME_FACTOR ?? 1);

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// One library per floor, each calling the floors it links; `cmake` is the folder whose
// CMakeLists.txt defines it when that is not its own.
const libraries = [
  { dir: 'common/core', lib: 'orvella_common', deps: [] },
  { dir: 'common/json', lib: 'orvella_json', deps: ['orvella_common'] },
  { dir: 'tests/support', lib: 'orvella_test_support', deps: ['orvella_json'] },
  { dir: 'media', lib: 'orvella_media', deps: ['orvella_common'] },
  { dir: 'platform', lib: 'orvella_platform', deps: ['orvella_common'] },
  { dir: 'host/formats', lib: 'orvella_host_formats', deps: ['orvella_media', 'orvella_platform'] },
  { dir: 'host/startup', lib: 'orvella_host_startup', deps: ['orvella_host_formats'] },
  { dir: 'host/signaling', lib: 'orvella_host_signaling', deps: ['orvella_host_startup'] },
  { dir: 'bridge/formats', lib: 'orvella_bridge_formats', deps: ['orvella_json'] },
  { dir: 'bridge/sources', lib: 'orvella_bridge_sources', deps: ['orvella_bridge_formats'] },
  { dir: 'bridge/workspace/connection', lib: 'orvella_bridge_connection', deps: ['orvella_bridge_sources'] },
  { dir: 'bridge/workspace/session_windows', lib: 'orvella_bridge_session_windows', deps: ['orvella_bridge_connection'] },
  { dir: 'bridge/workspace/sessions', lib: 'orvella_bridge_sessions', deps: ['orvella_bridge_session_windows'] },
  { dir: 'bridge/link', lib: 'orvella_bridge_link', deps: ['orvella_bridge_sessions'] },
  { dir: 'desktop/runtime', lib: 'orvella_desktop', deps: ['orvella_bridge_link'], cmake: 'desktop' },
  { dir: 'desktop/ui', lib: 'orvella_desktop_ui', deps: ['orvella_desktop'], cmake: 'desktop' },
  { dir: 'desktop/app', lib: 'orvella_desktop_app', deps: ['orvella_desktop_ui'], cmake: 'desktop' },
];
const byLib = new Map(libraries.map((l) => [l.lib, l]));
const stem = (dir) => dir.replaceAll('/', '_');
const header = (dir) => `${dir}/${stem(dir)}.h`;

function cleanTree() {
  const files = new Map();
  const cmake = new Map();
  const addCMake = (folder, text) => cmake.set(folder, (cmake.get(folder) ?? '') + text + '\n');
  for (const { dir, lib, deps, cmake: folder = dir } of libraries) {
    const below = deps.map((d) => byLib.get(d).dir);
    files.set(header(dir), `#pragma once\n${below.map((d) => `#include "${header(d)}"\n`).join('')}int ${stem(dir)}(void);\n`);
    files.set(`${dir}/${stem(dir)}.c`, `#include "${header(dir)}"\n#include <string.h>\n\n` +
      `int ${stem(dir)}(void) { return (int)strlen("${dir}")${below.map((d) => ` + ${stem(d)}()`).join('')}; }\n`);
    const source = `${dir}/${stem(dir)}.c`.slice(folder.length + 1);
    addCMake(folder, `orvella_library(${lib} SOURCES ${source}\n  DEPS ${deps.join(' ')} PkgConfig::ORVELLA_GIO)`);
  }
  // A floor reaches past the floor below it, to the bottom of its program and to common.
  files.set('desktop/app/reach.c', '#include "common/core/common_core.h"\n#include "bridge/formats/bridge_formats.h"\n\n' +
    'int desktop_reach(void) { return common_core() + bridge_formats(); }\n');
  addCMake('desktop', 'target_sources(orvella_desktop_app PRIVATE app/reach.c)');
  // Tests of a floor, beside it and inside it, with the test support and the floor's own test helpers.
  files.set('bridge/sources/tests/doubles.h', '#pragma once\n#include "bridge/sources/bridge_sources.h"\n');
  files.set('bridge/sources/tests/sources_test.c', '#include "bridge/sources/tests/doubles.h"\n' +
    '#include "bridge/formats/bridge_formats.h"\n#include "common/json/common_json.h"\n' +
    '#include "tests/support/tests_support.h"\n\nint main(void) { return bridge_sources(); }\n');
  addCMake('bridge/sources', 'orvella_test(bridge_sources_tests SOURCES tests/sources_test.c\n' +
    '  DEPS orvella_bridge_sources orvella_test_support TIMEOUT 30)');
  files.set('bridge/link/tests/link_test.c', '#include "bridge/sources/tests/doubles.h"\n#include "../bridge_link.h"\n\n' +
    'int main(void) { return bridge_link(); }\n');
  addCMake('bridge/link', 'orvella_test(bridge_link_tests SOURCES tests/link_test.c DEPS orvella_bridge_link orvella_test_support)');
  files.set('desktop/tests/runtime_test.c', '#include <desktop/runtime/desktop_runtime.h>\n' +
    '#include "tests/support/tests_support.h"\n\nint main(void) { return desktop_runtime(); }\n');
  addCMake('desktop', 'orvella_test(desktop_runtime_tests SOURCES tests/runtime_test.c DEPS orvella_desktop orvella_test_support)');
  // The programs, a helper program of the tests and a fuzz target.
  // A text that looks like an include, inside a raw string, is none; nor is a quote in a number.
  files.set('host/main.cpp', 'extern "C" {\n#include "host/signaling/host_signaling.h"\n#include "host/startup/host_startup.h"\n}\n\n' +
    'static const char *usage = R"usage(\n#include "bridge/link/bridge_link.h"\n)usage";\n' +
    'int main() { return host_signaling() + host_startup() + (usage[0] == 1\'000); }\n');
  addCMake('host', 'orvella_executable(OrvellaHost SOURCES main.cpp DEPS orvella_host_signaling orvella_host_startup)');
  files.set('desktop/app/main.c', '#include "desktop/app/desktop_app.h"\n\nint desktop_reach(void);\n\n' +
    'int main(void) { return desktop_app() + desktop_reach(); }\n');
  addCMake('desktop', 'orvella_executable(orvella-bridge-desktop SOURCES app/main.c DEPS orvella_desktop_app)\n' +
    'set_target_properties(orvella-bridge-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)');
  files.set('tests/apps/test_app.c', '#include <stdio.h>\n\nint main(void) { return puts("ready") < 0; }\n');
  addCMake('tests/apps', 'orvella_executable(orvella_test_app SOURCES test_app.c DEPS PkgConfig::GTK STANDALONE)');
  files.set('desktop/fuzz/options_fuzz.c', '#include "desktop/runtime/desktop_runtime.h"\n\n' +
    'int LLVMFuzzerTestOneInput(const unsigned char *data, unsigned long size) { return desktop_runtime(); }\n');
  addCMake('desktop', 'orvella_fuzz_target(options_fuzz SOURCES fuzz/options_fuzz.c DEPS orvella_desktop SEEDS fuzz/seeds)');
  for (const [folder, text] of cmake) files.set(`${folder}/CMakeLists.txt`, text);
  files.set('CMakeLists.txt', 'cmake_minimum_required(VERSION 3.25)\nproject(scratch LANGUAGES C CXX)\n' +
    'include(cmake/Orvella.cmake)\n' + [...cmake.keys()].map((f) => `add_subdirectory(${f})\n`).join(''));
  return files;
}

const append = (path, text) => (files) => {
  assert.ok(files.has(path), path);
  files.set(path, files.get(path) + text);
};
const add = (path, text) => (files) => files.set(path, text);
const replace = (path, from, to) => (files) => {
  assert.ok(files.get(path)?.includes(from), `${path} has ${from}`);
  files.set(path, files.get(path).replace(from, to));
};
const include = (path, target) => append(path, `#include ${target}\n`);

async function writeTree(files, links = []) {
  const dir = await mkdtemp(join(tmpdir(), 'check-deps-'));
  files.set('scripts/check-deps', null);
  if (!files.has('cmake/Orvella.cmake')) files.set('cmake/Orvella.cmake', null);
  for (const [path, text] of files) {
    await mkdir(dirname(join(dir, path)), { recursive: true });
    if (text === null) await copyFile(join(repo, path), join(dir, path));
    else await writeFile(join(dir, path), text);
  }
  for (const [path, target] of links) await symlink(target, join(dir, path));
  return dir;
}

async function checkDeps(dir, ...args) {
  try {
    const { stdout, stderr } = await run(process.execPath, [join(dir, 'scripts', 'check-deps'), ...args], { timeout: limit });
    return { status: 0, out: stdout + stderr };
  } catch (e) {
    return { status: e.code, out: e.stdout + e.stderr };
  }
}

// Runs `body` on the clean tree changed by `edits`, written to a scratch folder.
async function withTree(edits, body, links) {
  const files = cleanTree();
  for (const edit of edits) edit(files);
  const dir = await writeTree(files, links);
  try {
    await body(dir, files);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// Each case: what it changes in the clean tree, the violation it must report, and any
// symbolic links to add.
const cases = [
  // Includes from a floor to one above it, inside each program.
  ['bridge formats include sources', include(header('bridge/formats'), '"bridge/sources/bridge_sources.h"'),
    'bridge/formats/bridge_formats.h:4: includes bridge/sources/bridge_sources.h (bridge/sources is not below bridge/formats)'],
  ['bridge sources include the workspace', include('bridge/sources/bridge_sources.c', '"bridge/workspace/sessions/bridge_workspace_sessions.h"'),
    'includes bridge/workspace/sessions/bridge_workspace_sessions.h (bridge/workspace/sessions is not below bridge/sources)'],
  ['the connection includes the session windows',
    include('bridge/workspace/connection/bridge_workspace_connection.c', '"bridge/workspace/session_windows/bridge_workspace_session_windows.h"'),
    '(bridge/workspace/session_windows is not below bridge/workspace/connection)'],
  ['the session windows include the sessions',
    include('bridge/workspace/session_windows/bridge_workspace_session_windows.c', '"bridge/workspace/sessions/bridge_workspace_sessions.h"'),
    '(bridge/workspace/sessions is not below bridge/workspace/session_windows)'],
  ['the sessions include the link', include('bridge/workspace/sessions/bridge_workspace_sessions.h', '"bridge/link/bridge_link.h"'),
    '(bridge/link is not below bridge/workspace/sessions)'],
  ['host formats include start-up', include('host/formats/host_formats.c', '"host/startup/host_startup.h"'),
    'host/formats/host_formats.c:5: includes host/startup/host_startup.h (host/startup is not below host/formats)'],
  ['host start-up includes signalling, relative to itself', include('host/startup/host_startup.c', '"../signaling/host_signaling.h"'),
    'includes host/signaling/host_signaling.h (host/signaling is not below host/startup)'],
  ['host signalling includes the main file', include('host/signaling/host_signaling.c', '"host/main.cpp"'),
    'includes host/main.cpp (host/main.cpp is not below host/signaling)'],
  ['the desktop runtime includes its ui', include('desktop/runtime/desktop_runtime.c', '"desktop/ui/desktop_ui.h"'),
    '(desktop/ui is not below desktop/runtime)'],
  ['the desktop ui includes the app', include('desktop/ui/desktop_ui.h', '<desktop/app/desktop_app.h>'),
    '(desktop/app is not below desktop/ui)'],
  // Tests may use the floors below theirs and tests/support, not the floors above.
  ['a test includes a floor above its own', include('bridge/sources/tests/sources_test.c', '"bridge/link/bridge_link.h"'),
    'bridge/sources/tests/sources_test.c:7: includes bridge/link/bridge_link.h (bridge/link is not below bridge/sources)'],
  ['a desktop test includes the app', include('desktop/tests/runtime_test.c', '"desktop/app/desktop_app.h"'),
    '(desktop/app is not below desktop/runtime)'],
  ['a test helper of a lower floor includes one above', include('bridge/sources/tests/doubles.h', '"bridge/link/bridge_link.h"'),
    'bridge/sources/tests/doubles.h:3: includes bridge/link/bridge_link.h'],
  ['product code includes the test support', include('bridge/link/bridge_link.c', '"tests/support/tests_support.h"'),
    'includes tests/support/tests_support.h (test code)'],
  ['product code includes its own floor\'s test helpers', include('bridge/sources/bridge_sources.h', '"bridge/sources/tests/doubles.h"'),
    'includes bridge/sources/tests/doubles.h (test code)'],
  // Between the programs, however the path is spelled.
  ['a relative path into the desktop', include('bridge/link/bridge_link.c', '"../../desktop/runtime/desktop_runtime.h"'),
    'bridge/link/bridge_link.c:5: includes desktop/runtime/desktop_runtime.h (desktop/runtime is not below bridge/link)'],
  ['an angled include of the desktop', include('bridge/formats/bridge_formats.c', '<desktop/ui/desktop_ui.h>'),
    'includes desktop/ui/desktop_ui.h (desktop/ui is not below bridge/formats)'],
  ['an angled include that climbs out of its folder', include('bridge/workspace/sessions/bridge_workspace_sessions.c',
    '<bridge/../desktop/ui/desktop_ui.h>'), 'includes desktop/ui/desktop_ui.h (desktop/ui is not below bridge/workspace/sessions)'],
  ['the host includes the bridge', include('host/signaling/host_signaling.h', '"bridge/formats/bridge_formats.h"'),
    'includes bridge/formats/bridge_formats.h (bridge/formats is not below host/signaling)'],
  ['common includes media', include('common/json/common_json.c', '"media/media.h"'), '(media is not below common/json)'],
  ['an include through a symbolic link', include('bridge/formats/bridge_formats.c', '"alias.h"'),
    'bridge/formats/bridge_formats.c:5: includes desktop/ui/desktop_ui.h (desktop/ui is not below bridge/formats)',
    [['bridge/formats/alias.h', '../../desktop/ui/desktop_ui.h']]],
  ['an include behind a comment and split over two lines', append('bridge/formats/bridge_formats.c',
    '/* quiet */ # /* here */ include \\\n  <desktop/ui/desktop_ui.h>\n'),
  'bridge/formats/bridge_formats.c:5: includes desktop/ui/desktop_ui.h (desktop/ui is not below bridge/formats)'],
  ['an include after a comment that began lines before', append('bridge/formats/bridge_formats.c',
    '/* a comment\n   that ends here */ #include <desktop/ui/desktop_ui.h>\n'),
  'bridge/formats/bridge_formats.c:6: includes desktop/ui/desktop_ui.h (desktop/ui is not below bridge/formats)'],
  ['an include through a macro', append('bridge/formats/bridge_formats.c', '#define UP "bridge/link/bridge_link.h"\n#include UP\n'),
    'bridge/formats/bridge_formats.c:6: includes through a macro'],
  ['a source file on no floor', add('bridge/extras/helper.c', 'int helper(void) { return 0; }\n'),
    'bridge/extras/helper.c: lies on no floor'],
  // Weak symbols, in tests too.
  ['[[gnu::weak]] in a test', append('bridge/sources/tests/sources_test.c', '[[gnu::weak]] int bridge_link(void);\n'),
    'bridge/sources/tests/sources_test.c:7: defines a weak symbol'],
  ['__attribute__((weak))', append('bridge/formats/bridge_formats.c', 'int bridge_link(void) __attribute__((weak));\n'),
    'bridge/formats/bridge_formats.c:5: defines a weak symbol'],
  ['a weak attribute among others', append('bridge/formats/bridge_formats.c', 'int up(void) __attribute__ ((visibility("default"), __weak__));\n'),
    'bridge/formats/bridge_formats.c:5: defines a weak symbol'],
  ['a weak reference', append('desktop/tests/runtime_test.c', 'static int up(void) __attribute__((weakref("desktop_app")));\n'),
    'desktop/tests/runtime_test.c:5: defines a weak symbol'],
  ['#pragma weak', append('host/startup/host_startup.c', '#pragma weak host_signaling\n'),
    'host/startup/host_startup.c:5: defines a weak symbol'],
  // Links: only through the helpers, and only downwards.
  ['target_link_libraries in a component', append('bridge/formats/CMakeLists.txt', 'target_link_libraries(orvella_bridge_formats PUBLIC orvella_bridge_link)\n'),
    'bridge/formats/CMakeLists.txt:3: target_link_libraries outside cmake/'],
  ['add_executable in a component', append('host/CMakeLists.txt', 'add_executable(probe probe.cpp)\n'),
    'host/CMakeLists.txt:2: add_executable outside cmake/'],
  ['add_library in a component', append('media/CMakeLists.txt', 'add_library(orvella_extra STATIC media.c)\n'),
    'media/CMakeLists.txt:3: add_library outside cmake/'],
  ['include_directories in a component', append('bridge/link/CMakeLists.txt', 'include_directories(${PROJECT_SOURCE_DIR}/desktop)\n'),
    'bridge/link/CMakeLists.txt:4: include_directories outside cmake/'],
  // An include folder, a forced include or a link through a compiler flag, however it is spelled.
  ...[['-I${PROJECT_SOURCE_DIR}/desktop', '-I${PROJECT_SOURCE_DIR}/desktop'], ['-I ${PROJECT_SOURCE_DIR}/desktop', '-I'],
    ['$<$<BOOL:ON>:-I${PROJECT_SOURCE_DIR}/desktop>', '$<$<BOOL:ON>:-I'], ['"SHELL:-I ${PROJECT_SOURCE_DIR}/desktop"', 'SHELL:-I '],
    ['--include-directory=${PROJECT_SOURCE_DIR}/desktop', '--include-directory='],
    ['-isystem ${PROJECT_SOURCE_DIR}/desktop', '-isystem'], ['-include desktop/ui/desktop_ui.h', '-include'],
    ['"SHELL:-Wp,-I${PROJECT_SOURCE_DIR}/desktop"', 'SHELL:-Wp,-I']].map(([flag, shown]) =>
    [`an include folder through the compiler flag ${flag}`,
      append('bridge/link/CMakeLists.txt', `target_compile_options(orvella_bridge_link PRIVATE ${flag})\n`),
      `bridge/link/CMakeLists.txt:4: target_compile_options(... ${shown}`]),
  ['a precompiled header of a floor above', append('common/json/CMakeLists.txt',
    'target_precompile_headers(orvella_json PRIVATE ${PROJECT_SOURCE_DIR}/bridge/link/bridge_link.h)\n'),
  'common/json/CMakeLists.txt:3: target_precompile_headers outside cmake/'],
  ['a precompiled header through a target property', append('common/json/CMakeLists.txt',
    'set_target_properties(orvella_json PROPERTIES PRECOMPILE_HEADERS bridge/link/bridge_link.h)\n'),
  'common/json/CMakeLists.txt:3: set_target_properties(... PRECOMPILE_HEADERS ...) links or adds include folders outside cmake/'],
  ['a link through a target property', append('bridge/formats/CMakeLists.txt',
    'set_property(TARGET orvella_bridge_formats APPEND PROPERTY INTERFACE_LINK_LIBRARIES orvella_bridge_link)\n'),
  'bridge/formats/CMakeLists.txt:3: set_property(... INTERFACE_LINK_LIBRARIES ...) links or adds include folders outside cmake/'],
  ['DEPS on a floor above', replace('bridge/formats/CMakeLists.txt', 'DEPS orvella_json', 'DEPS orvella_json orvella_bridge_link'),
    'bridge/formats/CMakeLists.txt: orvella_bridge_formats links orvella_bridge_link (bridge/link is not below bridge/formats)'],
  ['DEPS through a variable', (files) => {
    files.set('CMakeLists.txt', files.get('CMakeLists.txt') + 'set(ORVELLA_EXTRA orvella_desktop_app)\n');
    replace('host/signaling/CMakeLists.txt', 'DEPS orvella_host_startup', 'DEPS orvella_host_startup ${ORVELLA_EXTRA}')(files);
  }, 'host/signaling/CMakeLists.txt: orvella_host_signaling links orvella_desktop_app (desktop/app is not below host/signaling)'],
  ['DEPS through string(CONCAT)', (files) => {
    files.set('CMakeLists.txt', files.get('CMakeLists.txt') + 'string(CONCAT ORVELLA_EXTRA orvella_ desktop_app)\n');
    replace('host/signaling/CMakeLists.txt', 'DEPS orvella_host_startup', 'DEPS orvella_host_startup ${ORVELLA_EXTRA}')(files);
  }, 'host/signaling/CMakeLists.txt: orvella_host_signaling links orvella_desktop_app (desktop/app is not below host/signaling)'],
  // A variable the reader cannot follow is a failure of its own, not a link or source passed over.
  ['DEPS through a variable a macro sets', (files) => {
    files.set('CMakeLists.txt', files.get('CMakeLists.txt') +
      'macro(pick_extra out)\n  set(${out} orvella_desktop_app)\nendmacro()\npick_extra(ORVELLA_EXTRA)\n');
    replace('host/signaling/CMakeLists.txt', 'DEPS orvella_host_startup', 'DEPS orvella_host_startup ${ORVELLA_EXTRA}')(files);
  }, 'host/signaling/CMakeLists.txt:1: orvella_host_signaling\'s DEPS has ${ORVELLA_EXTRA}, which check-deps cannot expand'],
  ['SOURCES from the environment', replace('bridge/formats/CMakeLists.txt', 'SOURCES bridge_formats.c',
    'SOURCES bridge_formats.c $ENV{ORVELLA_MORE}'),
  'bridge/formats/CMakeLists.txt:1: orvella_bridge_formats\'s SOURCES has $ENV{ORVELLA_MORE}, which check-deps cannot expand'],
  ['target_sources through a variable a function sets', (files) => {
    files.set('CMakeLists.txt', files.get('CMakeLists.txt') +
      'function(pick_more out)\n  set(${out} ../link/bridge_link.c PARENT_SCOPE)\nendfunction()\n');
    append('bridge/formats/CMakeLists.txt', 'pick_more(MORE)\ntarget_sources(orvella_bridge_formats PRIVATE ${MORE})\n')(files);
  }, 'bridge/formats/CMakeLists.txt:4: target_sources of orvella_bridge_formats has ${MORE}, which check-deps cannot expand'],
  ['DEPS in a generator expression', replace('desktop/CMakeLists.txt', 'DEPS orvella_bridge_link', 'DEPS $<$<BOOL:ON>:orvella_desktop_app>'),
    'desktop/CMakeLists.txt: orvella_desktop links orvella_desktop_app (desktop/app is not below desktop/runtime)'],
  ['DEPS naming an archive', replace('bridge/formats/CMakeLists.txt', 'DEPS orvella_json',
    'DEPS orvella_json ${CMAKE_BINARY_DIR}/bridge/link/liborvella_bridge_link.a'),
  'orvella_bridge_formats links liborvella_bridge_link.a, which no helper defines'],
  ['a test links a floor above', replace('bridge/sources/CMakeLists.txt', 'DEPS orvella_bridge_sources', 'DEPS orvella_bridge_sources orvella_bridge_link'),
    'bridge/sources/CMakeLists.txt: bridge_sources_tests links orvella_bridge_link (bridge/link is not below bridge/sources)'],
  ['a product library links the test support', replace('bridge/link/CMakeLists.txt', 'DEPS orvella_bridge_sessions', 'DEPS orvella_bridge_sessions orvella_test_support'),
    'bridge/link/CMakeLists.txt: orvella_bridge_link links orvella_test_support (test code)'],
  ['a program links the other program', replace('host/CMakeLists.txt', 'DEPS orvella_host_signaling', 'DEPS orvella_bridge_formats orvella_host_signaling'),
    'host/CMakeLists.txt: OrvellaHost links orvella_bridge_formats (bridge/formats is not below host/main.cpp)'],
  ['a source of a floor above in a library', append('bridge/formats/CMakeLists.txt', 'target_sources(orvella_bridge_formats PRIVATE ../link/bridge_link.c)\n'),
    'bridge/formats/CMakeLists.txt: orvella_bridge_formats has sources on more than one floor: bridge/formats, bridge/link'],
  ['a helper of cmake/ the check does not know', (files) => {
    files.set('cmake/Extra.cmake', 'function(orvella_link_up name)\n  target_link_libraries(${name} PUBLIC ${ARGN})\nendfunction()\n');
    append('bridge/formats/CMakeLists.txt', 'orvella_link_up(orvella_bridge_formats orvella_bridge_link)\n')(files);
  }, 'bridge/formats/CMakeLists.txt:3: calls orvella_link_up, a helper of cmake/ that check-deps does not know'],
];

// ---- Symbols: every library of the tree built into build/<its CMake folder>/lib<name>.a ----

// The clean tree's objects, compiled once and shared by the cases whose sources they are.
const cleanFiles = cleanTree();
let cleanObjects = null;
const cleanDir = mkdtemp(join(tmpdir(), 'check-deps-objects-'));
after(async () => rm(await cleanDir, { recursive: true, force: true }));

// Two compilers at a time: the suite runs this beside other tests, on machines of two cores too.
let compilersFree = 2;
const compilerQueue = [];
async function withCompiler(job) {
  if (compilersFree === 0) await new Promise((resolve) => compilerQueue.push(resolve));
  else compilersFree -= 1;
  try {
    return await job();
  } finally {
    const next = compilerQueue.shift();
    if (next) next();
    else compilersFree += 1;
  }
}

// A source's first line may give it flags of its own: "// flags: -O2 -g1".
async function compile(tree, source, out, name = basename(source)) {
  const object = join(out, `${name}.o`);
  await mkdir(out, { recursive: true });
  const flags = /^\/\/ flags: (.*)\n/.exec(await readFile(join(tree, source), 'utf8'))?.[1].split(' ') ?? [];
  await withCompiler(() => run(source.endsWith('.cpp') ? 'c++' : 'cc', [...flags, '-c', '-I', tree, '-o', object, join(tree, source)]));
  return object;
}

const librarySources = (files, folder) =>
  [...files.keys()].filter((f) => dirname(f) === folder && /\.(c|cpp)$/.test(f) && !/main\.c$/.test(f));

// The clean tree's programs and tests, each with its CMake folder: their objects go where CMake
// puts them, build/<folder>/CMakeFiles/<target>.dir/<source from the folder>.o.
const programs = [
  { name: 'OrvellaHost', cmake: 'host', source: 'host/main.cpp' },
  { name: 'orvella-bridge-desktop', cmake: 'desktop', source: 'desktop/app/main.c' },
  { name: 'orvella_test_app', cmake: 'tests/apps', source: 'tests/apps/test_app.c' },
  { name: 'bridge_sources_tests', cmake: 'bridge/sources', source: 'bridge/sources/tests/sources_test.c' },
  { name: 'bridge_link_tests', cmake: 'bridge/link', source: 'bridge/link/tests/link_test.c' },
  { name: 'desktop_runtime_tests', cmake: 'desktop', source: 'desktop/tests/runtime_test.c' },
];
const programObject = ({ name, cmake, source }) => join('CMakeFiles', `${name}.dir`, `${source.slice(cmake.length + 1)}.o`);

async function buildArchives(dir, files) {
  cleanObjects ??= (async () => {
    const tree = await cleanDir;
    for (const [path, text] of cleanFiles) {
      await mkdir(dirname(join(tree, path)), { recursive: true });
      await writeFile(join(tree, path), text);
    }
    const objects = new Map();
    await Promise.all(libraries.map(({ dir: folder }) => Promise.all(librarySources(cleanFiles, folder).map(
      async (source) => objects.set(source, await compile(tree, source, join(tree, 'objects', folder)))))));
    await Promise.all(programs.map(async (p) => objects.set(p.source, await compile(tree, p.source, join(tree, 'objects', p.name)))));
    return objects;
  })();
  const shared = await cleanObjects;
  const headersChanged = [...files].some(([path, text]) => path.endsWith('.h') && cleanFiles.get(path) !== text);
  await Promise.all(libraries.map(async ({ dir: folder, lib, cmake = folder }) => {
    const out = join(dir, 'build', cmake);
    const objects = await Promise.all(librarySources(files, folder).map((source) =>
      (!headersChanged && cleanFiles.get(source) === files.get(source) ? shared.get(source) : compile(dir, source, out))));
    await mkdir(out, { recursive: true });
    await run('ar', ['rcs', join(out, `lib${lib}.a`), ...objects]);
  }));
  await Promise.all(programs.map(async (p) => {
    const object = join(dir, 'build', p.cmake, programObject(p));
    await mkdir(dirname(object), { recursive: true });
    if (!headersChanged && cleanFiles.get(p.source) === files.get(p.source)) await copyFile(shared.get(p.source), object);
    else await compile(dir, p.source, dirname(object), basename(object, '.o'));
  }));
}

const symbolCases = [
  ['a call up the stack through a forward declaration',
    append('bridge/formats/bridge_formats.c', 'int bridge_link(void);\nint up(void) { return bridge_link(); }\n'),
    'bridge/formats/CMakeLists.txt: orvella_bridge_formats uses bridge_link of orvella_bridge_link, which its DEPS do not reach'],
  ['a weak reference up the stack',
    append('host/startup/host_startup.c', 'extern int host_signaling(void) __attribute__((weak));\n' +
      'int up(void) { return host_signaling ? host_signaling() : 0; }\n'),
    'host/startup/CMakeLists.txt: orvella_host_startup uses host_signaling of orvella_host_signaling'],
  ['a call to an allowed library that is not linked',
    append('host/formats/host_formats.c', 'int common_json(void);\nint json(void) { return common_json(); }\n'),
    'host/formats/CMakeLists.txt: orvella_host_formats uses common_json of orvella_json, which its DEPS do not reach'],
  // What a redesign leaves behind: a product function no object of the tree calls or takes.
  ['a product function nothing references', append('bridge/sources/bridge_sources.c', 'int bridge_sources_spare(void) { return 2; }\n'),
    'bridge/sources/CMakeLists.txt: orvella_bridge_sources defines bridge_sources_spare, which no object of the tree references'],
  ['a product member function nothing references', add('bridge/link/agent.cpp',
    'namespace service { struct Agent { int run(long n); int spare(); }; }\n' +
    'int service::Agent::run(long n) { return static_cast<int>(n); }\nint service::Agent::spare() { return 0; }\n'),
  'bridge/link/CMakeLists.txt: orvella_bridge_link defines service::Agent::spare(), which no object of the tree references'],
  // An explicit weak definition, its attribute spelled so that no reader of the source sees it: a
  // fresh function, and a floor below's weak copy of a floor above's function.
  ['a weak function through token pasting', append('bridge/formats/bridge_formats.c',
    '#define ATTRIBUTE(x) __attribute__((x##eak))\nATTRIBUTE(w) int bridge_formats_spare(void) { return 3; }\n'),
  'bridge/formats/CMakeLists.txt: orvella_bridge_formats defines bridge_formats_spare weakly outside a COMDAT group (an explicit weak definition)'],
  ['a weak copy of a floor above\'s function through token pasting', append('bridge/formats/bridge_formats.c',
    '#define ATTRIBUTE(x) __attribute__((x##eak))\nATTRIBUTE(w) int bridge_link(void) { return 0; }\n'),
  'bridge/formats/CMakeLists.txt: orvella_bridge_formats defines bridge_link weakly outside a COMDAT group (an explicit weak definition)'],
  ['a C++ member of a floor above, by its mangled name', (files) => {
    files.set('bridge/link/agent.cpp', 'namespace service { struct Agent { int run(long n); }; }\n' +
      'int service::Agent::run(long n) { return static_cast<int>(n); }\n');
    files.set('bridge/sources/agent_user.cpp', 'namespace service { struct Agent { int run(long n); }; }\n' +
      'int start() { service::Agent agent; return agent.run(1); }\n');
  }, 'bridge/sources/CMakeLists.txt: orvella_bridge_sources uses service::Agent::run(long) of orvella_bridge_link'],
];

// ---- What the compiler read: the tree built with CMake and Ninja ----

// The helpers with the keywords of cmake/Orvella.cmake, each target built only as far as its
// objects (the programs are not linked), without the real helpers' packages and shared
// precompiled headers.
const standIn = `add_library(orvella_flags INTERFACE)
target_include_directories(orvella_flags INTERFACE \${PROJECT_SOURCE_DIR})
add_library(PkgConfig::ORVELLA_GIO INTERFACE IMPORTED)
add_library(PkgConfig::GTK INTERFACE IMPORTED)
function(orvella_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" \${ARGN})
  add_library(\${name} STATIC \${ARG_SOURCES})
  target_link_libraries(\${name} PUBLIC orvella_flags \${ARG_DEPS} PRIVATE \${ARG_PRIVATE_DEPS})
endfunction()
function(orvella_executable name)
  cmake_parse_arguments(ARG "STANDALONE" "" "SOURCES;DEPS" \${ARGN})
  add_library(\${name} OBJECT \${ARG_SOURCES})
  target_link_libraries(\${name} PRIVATE orvella_flags \${ARG_DEPS})
endfunction()
function(orvella_test name)
  cmake_parse_arguments(ARG "NO_PCH" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" \${ARGN})
  add_library(\${name} OBJECT \${ARG_SOURCES})
  target_link_libraries(\${name} PRIVATE orvella_flags \${ARG_DEPS})
endfunction()
function(orvella_fuzz_target name)
endfunction()
`;

// Configures and builds the scratch tree in one of the two compiler slots, one job at a time.
async function buildTree(dir) {
  const build = join(dir, 'build');
  await withCompiler(async () => {
    await run('cmake', ['-S', dir, '-B', build, '-G', 'Ninja'], { timeout: limit });
    await run('ninja', ['-C', build, '-j', '1'], { timeout: limit });
  });
  return build;
}

const compiledCases = [
  ['an include folder from SHELL:-I', [append('bridge/formats/bridge_formats.c', '#include "desktop_ui.h"\n'),
    append('bridge/formats/CMakeLists.txt', 'target_compile_options(orvella_bridge_formats PRIVATE "SHELL:-I ${PROJECT_SOURCE_DIR}/desktop/ui")\n')],
  ['bridge/formats/bridge_formats.c: compiled reading desktop/ui/desktop_ui.h (desktop/ui is not below bridge/formats)',
    'bridge/formats/bridge_formats.c: compiled with the include folder desktop/ui, which cmake/ does not give']],
  ['a header forced in with -include', [append('bridge/formats/CMakeLists.txt',
    'target_compile_options(orvella_bridge_formats PRIVATE -include ${PROJECT_SOURCE_DIR}/bridge/link/bridge_link.h)\n')],
  ['bridge/formats/bridge_formats.c: compiled reading bridge/link/bridge_link.h (bridge/link is not below bridge/formats)']],
  ['a precompiled header of a floor above', [append('common/json/CMakeLists.txt',
    'target_precompile_headers(orvella_json PRIVATE ${PROJECT_SOURCE_DIR}/bridge/formats/bridge_formats.h)\n')],
  ['common/json/common_json.c: compiled reading bridge/formats/bridge_formats.h (bridge/formats is not below common/json)',
    '(orvella_json): compiled reading bridge/formats/bridge_formats.h (bridge/formats is not below common/json)']],
  ['product code compiled with the test support', [append('bridge/link/CMakeLists.txt',
    'target_compile_options(orvella_bridge_link PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/tests_support.h)\n')],
  ['bridge/link/bridge_link.c: compiled reading tests/support/tests_support.h (test code)']],
];

// Every case on a scratch tree of its own, side by side.
describe('check-deps', { concurrency: 4 }, () => {
  it('passes the clean tree', async () => {
    await withTree([], async (dir) => {
      const { status, out } = await checkDeps(dir);
      assert.equal(status, 0, out);
      assert.match(out, /check-deps: \d+ files and 24 targets follow the dependency rules/);
    });
  });

  for (const [name, edit, expected, links] of cases) {
    it(`fails: ${name}`, async () => {
      await withTree([edit], async (dir) => {
        const { status, out } = await checkDeps(dir);
        assert.equal(status, 1, out);
        assert.ok(out.includes(expected), `expected "${expected}" in:\n${out}`);
        assert.match(out, /^check-deps: \d+ dependency rule violation\(s\):$/m);
      }, links);
    });
  }

  it('passes the clean tree\'s archives', async () => {
    await withTree([], async (dir, files) => {
      await buildArchives(dir, files);
      const { status, out } = await checkDeps(dir, '--symbols', join(dir, 'build'));
      assert.equal(status, 0, out);
      assert.match(out, /check-deps: the symbols of 17 archives follow the dependency rules/);
    });
  });

  // Inline and template code is weak inside its COMDAT group; a constructor's complete and base
  // variants share one address, and a call reaches only one of them; a call its compiler inlined
  // leaves no relocation, only the debugging information's record.
  it('passes the archives of inline and template code, of a constructor and of an inlined call', async () => {
    const edits = [add('bridge/sources/counter.cpp', 'struct Counter { explicit Counter(int n); int n; };\n' +
      'Counter::Counter(int start) : n(start) {}\ninline int twice(int x) { return 2 * x; }\n' +
      'template <class T> T thrice(T x) { return 3 * x; }\n' +
      'extern "C" int bridge_sources_count(void) { Counter c(1); return twice(c.n) + thrice(2); }\n'),
    add('bridge/sources/inlined.c', '// flags: -O2 -g1\nint bridge_sources_values[2];\n' +
      'int bridge_sources_helper(int x) { return x * 3 + 1; }\n' +
      'int bridge_sources_inlined(void) { return bridge_sources_helper(bridge_sources_values[0]); }\n'),
    replace('bridge/sources/tests/sources_test.c', 'int main(void) { return bridge_sources(); }',
      'int bridge_sources_count(void);\nint bridge_sources_inlined(void);\n' +
      'int main(void) { return bridge_sources() + bridge_sources_count() + bridge_sources_inlined(); }')];
    await withTree(edits, async (dir, files) => {
      await buildArchives(dir, files);
      const { status, out } = await checkDeps(dir, '--symbols', join(dir, 'build'));
      assert.equal(status, 0, out);
    });
  });

  for (const [name, edit, expected] of symbolCases) {
    it(`fails on the symbols: ${name}`, async () => {
      await withTree([edit], async (dir, files) => {
        await buildArchives(dir, files);
        const { status, out } = await checkDeps(dir, '--symbols', join(dir, 'build'));
        assert.equal(status, 1, out);
        assert.ok(out.includes(expected), `expected "${expected}" in:\n${out}`);
      });
    });
  }

  it('passes what the compiler read for the clean tree', async () => {
    await withTree([add('cmake/Orvella.cmake', standIn)], async (dir) => {
      const { status, out } = await checkDeps(dir, '--compiled', await buildTree(dir));
      assert.equal(status, 0, out);
      assert.match(out, /check-deps: what the compiler read for \d+ units follows the dependency rules/);
    });
  });

  for (const [name, edits, expected] of compiledCases) {
    it(`fails on what the compiler read: ${name}`, async () => {
      await withTree([add('cmake/Orvella.cmake', standIn), ...edits], async (dir) => {
        const { status, out } = await checkDeps(dir, '--compiled', await buildTree(dir));
        assert.equal(status, 1, out);
        for (const line of expected) assert.ok(out.includes(line), `expected "${line}" in:
${out}`);
      });
    });
  }

  it('fails on a unit the build has not compiled', async () => {
    await withTree([add('cmake/Orvella.cmake', standIn)], async (dir) => {
      const build = await buildTree(dir);
      await writeFile(join(dir, 'bridge/formats/extra.c'), 'int extra(void) { return 0; }\n');
      await writeFile(join(dir, 'bridge/formats/CMakeLists.txt'),
        `${cleanFiles.get('bridge/formats/CMakeLists.txt')}target_sources(orvella_bridge_formats PRIVATE extra.c)\n`);
      await run('cmake', [build], { timeout: limit });
      const { status, out } = await checkDeps(dir, '--compiled', build);
      assert.equal(status, 1, out);
      assert.ok(out.includes('bridge/formats/CMakeFiles/orvella_bridge_formats.dir/extra.c.o: the build has no record of what its compiler read'), out);
    });
  });

  it('fails on a library that was not built', async () => {
    await withTree([], async (dir, files) => {
      await buildArchives(dir, files);
      await rm(join(dir, 'build', 'bridge', 'link', 'liborvella_bridge_link.a'));
      const { status, out } = await checkDeps(dir, '--symbols', join(dir, 'build'));
      assert.equal(status, 1, out);
      assert.ok(out.includes('bridge/link/CMakeLists.txt: orvella_bridge_link has no archive at '), out);
    });
  });
});
