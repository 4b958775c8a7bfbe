// Small process helpers shared by the rig's own tests.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const RIG = join(dirname(fileURLToPath(import.meta.url)), '..');

// Runs a command to its end; resolves { code, signal, stdout, stderr }.
export async function run(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const [code, signal] = await once(child, 'close');
  return { code, signal, stdout, stderr };
}

// Resolves with the first line a child writes to stdout.
export function firstLine(child) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const onData = (d) => {
      buffer += d;
      const end = buffer.indexOf('\n');
      if (end >= 0) {
        child.stdout.off('data', onData);
        resolve(buffer.slice(0, end));
      }
    };
    child.stdout.on('data', onData);
    child.once('close', (code) => reject(new Error(`exited (${code}) before writing a line`)));
  });
}

// Resolves or rejects as `promise` does, or rejects once `ms` have passed.
export async function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

export function namespaces() {
  return execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' })
    .split('\n').map((l) => l.split(' ')[0]).filter(Boolean);
}

// True while `pid` is a live (not zombie) process.
export function alive(pid) {
  const stat = `/proc/${pid}/stat`;
  if (!existsSync(stat)) return false;
  try {
    const state = readFileSync(stat, 'utf8').replace(/^.*\) /s, '')[0];
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}
