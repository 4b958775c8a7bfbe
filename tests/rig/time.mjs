// How many times longer than usual a test may wait here: CMake passes the sanitizer tree's own
// factor times the load factor of scripts/test. Every limit of the rig and of the tests that
// use it is scaled by it.
export const timeFactor = Math.max(1, Number(process.env.ORVELLA_TEST_TIME_FACTOR) || 1);
export const scaled = (ms) => ms * timeFactor;
