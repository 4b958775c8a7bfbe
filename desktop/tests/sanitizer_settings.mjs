// The suite's sanitizer settings (scripts/test --asan: leak suppressions and the like), which a
// program started with an environment of the test's own keeps. Apart from harness.mjs so that a
// program that starts its own display (the page demo) can use them without the harness's
// display check.
export const sanitizerSettings = Object.fromEntries(
  ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS'].filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]));
