// Launches the system's Chromium through playwright-core with the project's fixed
// flags and a fresh profile folder that is removed when the browser closes.
// Playwright never downloads a browser here: the executable is always the
// distribution's.
//
//   import { launch } from '<rig>/chromium.mjs';
//   const browser = await launch();                 // a playwright Browser
//   const browser = await launch({ args: ['--use-fake-ui-for-media-stream'] });
//   await browser.close();                          // also removes the profile
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

process.env.PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD = '1';
const { chromium } = await import('playwright-core');

export const FLAGS = Object.freeze([
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
]);

const CANDIDATES = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];

// The browser binary: $ORVELLA_CHROMIUM when set, else the first installed candidate.
export function executablePath() {
  const chosen = process.env.ORVELLA_CHROMIUM;
  if (chosen) return chosen;
  const found = CANDIDATES.find((p) => existsSync(p));
  if (!found) throw new Error(`chromium not found (looked at ${CANDIDATES.join(', ')})`);
  return found;
}

// options: any playwright launch option; `args` are added after the fixed flags.
// The fixed flags, the profile folder and the debugging pipe are ours: playwright's
// own defaults are not used, so the browser runs with exactly these switches.
export async function launch(options = {}) {
  const { args = [], ...rest } = options;
  const profile = await mkdtemp(join(tmpdir(), 'orvella-chromium-'));
  let browser;
  try {
    browser = await chromium.launch({
      timeout: 30_000,
      ...rest,
      executablePath: rest.executablePath ?? executablePath(),
      ignoreDefaultArgs: true,
      args: [...FLAGS, `--user-data-dir=${profile}`, '--remote-debugging-pipe', ...args],
    });
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  const removeProfile = () => rm(profile, { recursive: true, force: true, maxRetries: 3 });
  const close = browser.close.bind(browser);
  browser.close = async (...closeArgs) => {
    try {
      await close(...closeArgs);
    } finally {
      await removeProfile();
    }
  };
  browser.once('disconnected', () => { removeProfile().catch(() => {}); });
  browser.profileDir = profile;
  return browser;
}
