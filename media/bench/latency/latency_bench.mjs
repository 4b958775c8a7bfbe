// Screen-to-browser latency: how long a change on the host's screen takes to show in the
// controller's browser. Run it through run-latency-bench (network namespace, a 1920x1080
// Xvfb, the host pinned apart from the browser); it needs DISPLAY and, for the browser to
// reach the host, ORVELLA_NETNS_ADDR.
//
//   node latency_bench.mjs [--frames N] [--configs vp9:1,h264:1,vp9:1:60,h264:1:60,vp9:0.5,h264:0.5]
//                          [--period MS] [--host-cores LIST]
//
// For each configuration (codec : resolution ratio, optionally : frame rate, 30 unless
// given; the controller asks for it as the start-remote data's maxFramerate) it starts the service stand-in,
// OrvellaHost and headless Chromium as the session tests do (host/signaling/tests/
// session_rig.mjs), with the latency painter on the screen. The painter changes its block
// counter every PERIOD ms and prints when each value reached the X server; the controller
// page reads the counter of every presented frame (requestVideoFrameCallback) and notes
// when it did. Latency = presented - painted, both on the machine's wall clock. Prints,
// per configuration: median, p95 and max latency, counters painted, seen, unread and out
// of order, getStats()'s receive-side split, the host's CPU per frame, and the PSNR of the
// still picture 1 s after the painter stops against the screen as the server holds it.
// Exits 1 when a configuration did not run or no counter was read at all.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { startRig, buildDir } from '../../../host/signaling/tests/session_rig.mjs';
import { counterReader } from './latency_counter.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const frames = Number(option('frames', '300'));
const period = Number(option('period', '33'));
const hostCores = option('host-cores', '');
const configs = option('configs', 'vp9:1,h264:1,vp9:1:60,h264:1:60,vp9:0.5,h264:0.5')
  .split(',')
  .map((text) => {
    const [codec, ratio, fps = '30', ...rest] = text.split(':');
    if (!['vp9', 'h264'].includes(codec) || !(Number(ratio) > 0 && Number(ratio) <= 1) ||
        !/^[1-9][0-9]*$/.test(fps) || Number(fps) > 120 || rest.length > 0)
      throw new Error(`latency bench: bad configuration ${text} (codec:ratio[:fps], codec vp9 or h264, fps 1 to 120)`);
    return { codec, ratio: Number(ratio), fps: Number(fps) };
  });
if (!(frames > 0) || !(period > 0)) throw new Error('latency bench: --frames and --period want positive numbers');

const say = (line) => process.stdout.write(`${line}\n`);
const load = () => `[load ${os.loadavg()[0].toFixed(1)}]`;

// wait() resolves with the first line from index `from` on for which `match` returns a
// value; every wait has a deadline.
function lineWaiter(stream) {
  const lines = [];
  const waiters = new Set();
  readline.createInterface({ input: stream }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) w();
  });
  return {
    lines,
    wait(match, timeoutMs, what, from = 0) {
      return new Promise((resolve, reject) => {
        const check = () => {
          for (; from < lines.length; from++) {
            const value = match(lines[from]);
            if (value) {
              waiters.delete(check);
              clearTimeout(timer);
              return resolve(value);
            }
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out waiting for ${what}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
  };
}

async function startPainter() {
  const child = spawn(path.join(buildDir, 'bench', 'media_latency_painter'), [], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const out = lineWaiter(child.stdout);
  const ready = await out.wait((l) => /^ready (\d+)x(\d+)$/.exec(l), 20000, 'the painter');
  const painter = { child, out, width: Number(ready[1]), height: Number(ready[2]) };
  // Paints `count` values; resolves with [value, painted ms] of each.
  painter.paint = async (count) => {
    const start = out.lines.length;
    child.stdin.write(`go ${count} ${period}\n`);
    await out.wait((l) => l === 'stopped', count * period + 30000, 'the painter to stop', start);
    return out.lines
      .slice(start)
      .map((l) => /^painted (\d+) ([\d.]+)$/.exec(l))
      .filter(Boolean)
      .map((m) => [Number(m[1]), Number(m[2])]);
  };
  painter.dump = async (file) => {
    const start = out.lines.length;
    child.stdin.write(`dump ${file}\n`);
    await out.wait((l) => l.startsWith('dumped'), 20000, 'the screen dump', start);
    return fs.readFileSync(file);
  };
  painter.stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('close', resolve);
      child.stdin.end();
    });
  return painter;
}

// The controller page's watcher: every presented frame's counter and the wall clock then.
function installWatcher(page, screenWidth) {
  return page.evaluate(
    ({ source, screenWidth }) => {
      // eslint-disable-next-line no-new-func
      const reader = new Function(`return (${source})();`)();
      const v = document.getElementById('v');
      const canvas = document.createElement('canvas');
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      window.latency = { records: [], unread: 0, presented: 0, recording: false };
      const onFrame = (_now, meta) => {
        const t = performance.timeOrigin + performance.now();
        const L = window.latency;
        if (L.recording) {
          const scale = meta.width / screenWidth;
          const r = reader.region(scale);
          if (canvas.width !== r.w || canvas.height !== r.h) {
            canvas.width = r.w;
            canvas.height = r.h;
          }
          ctx.drawImage(v, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
          const value = reader.read(ctx.getImageData(0, 0, r.w, r.h).data, r.w, r.h, scale);
          L.presented++;
          if (value === null) L.unread++;
          // For a WebRTC frame, receiveTime is when its last packet arrived (same clock as now()).
          else L.records.push([value, t, meta.receiveTime === undefined ? null : performance.timeOrigin + meta.receiveTime]);
        }
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    },
    { source: counterReader.toString(), screenWidth },
  );
}

const receiveStats = (page) =>
  page.evaluate(async () => {
    const stats = await window.pc.getStats();
    for (const s of stats.values()) if (s.type === 'inbound-rtp' && s.kind === 'video') return { ...s };
    return null;
  });

// The decoded picture now, as RGBA bytes.
const decodedPicture = (page) =>
  page.evaluate(() => {
    const v = document.getElementById('v');
    const canvas = document.createElement('canvas');
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(v, 0, 0);
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  });

// PSNR over R, G and B of the decoded picture against the screen (BGRA), the screen
// averaged 2x2 first when the picture is half its size. null for any other size.
function psnr(decoded, screen, sw, sh) {
  const rgba = Buffer.from(decoded.base64, 'base64');
  const { width: w, height: h } = decoded;
  const factor = w === sw && h === sh ? 1 : w * 2 === sw && h * 2 === sh ? 2 : 0;
  if (!factor) return null;
  let se = 0;
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++)
      for (let c = 0; c < 3; c++) {
        let ref = 0;
        for (let dy = 0; dy < factor; dy++)
          for (let dx = 0; dx < factor; dx++) ref += screen[((y * factor + dy) * sw + x * factor + dx) * 4 + (2 - c)];
        ref = factor === 1 ? ref : Math.floor((ref + 2) / 4);
        const d = rgba[(y * w + x) * 4 + c] - ref;
        se += d * d;
      }
  const mse = se / (w * h * 3);
  return mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse);
}

function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;  // utime, stime in ticks of 1/100 s
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function runConfig(painter, { codec, ratio, fps }) {
  const label = `${codec === 'vp9' ? 'VP9' : 'H.264'} ${Math.round(painter.width * ratio)}x${Math.round(painter.height * ratio)} ${fps} fps`;
  const rig = await startRig({ display: process.env.DISPLAY, answerCodecs: [codec === 'vp9' ? 'VP9' : 'H264'] });
  try {
    if (hostCores) execFileSync('taskset', ['-a', '-pc', hostCores, String(rig.host.pid)], { stdio: 'ignore' });
    const c = rig.controller;
    c.grant({ resolutionRatio: ratio, maxBitrate: 6000, maxFramerate: fps });
    await c.waitConnected(60000);
    await c.waitFrames(5, 60000);
    await installWatcher(c.page, painter.width);
    // A warm-up round lets the encoder and the jitter buffer settle; not measured.
    await painter.paint(30);
    await c.page.evaluate(() => {
      window.latency.records = [];
      window.latency.unread = 0;
      window.latency.presented = 0;
      window.latency.recording = true;
    });
    const before = await receiveStats(c.page);
    const cpuBefore = cpuMs(rig.host.pid);
    const painted = await painter.paint(frames);
    const cpuAfter = cpuMs(rig.host.pid);
    const stoppedAt = Date.now();
    // The last counters are still on their way: the still picture is taken 1 s after the stop.
    const dumpFile = path.join(rig.home, 'screen.bgra');
    const screen = await painter.dump(dumpFile);
    const wait = 1000 - (Date.now() - stoppedAt);
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const seenData = await c.page.evaluate(() => {
      window.latency.recording = false;
      return window.latency;
    });
    const after = await receiveStats(c.page);
    const still = psnr(await decodedPicture(c.page), screen, painter.width, painter.height);

    const paintedAt = new Map(painted);
    const firstSeen = new Map();
    const toReceived = [], afterReceived = [];
    let outOfOrder = 0, highest = 0;
    for (const [value, t, received] of seenData.records) {
      if (!paintedAt.has(value)) continue;  // the warm-up's last value
      if (value < highest) outOfOrder++;
      highest = Math.max(highest, value);
      if (firstSeen.has(value)) continue;
      firstSeen.set(value, t);
      if (received !== null) {
        toReceived.push(received - paintedAt.get(value));
        afterReceived.push(t - received);
      }
    }
    const latencies = [...firstSeen].map(([v, t]) => t - paintedAt.get(v)).sort((a, b) => a - b);
    const median = (xs) => (xs.length ? quantile([...xs].sort((a, b) => a - b), 0.5) : NaN);
    const d = (k) => (after && before ? (after[k] ?? 0) - (before[k] ?? 0) : NaN);
    const perFrame = (k, n) => (d(n) > 0 ? (d(k) / d(n)) * 1000 : NaN);
    const result = {
      label,
      painted: painted.length,
      seen: firstSeen.size,
      presented: seenData.presented,
      unread: seenData.unread,
      outOfOrder,
      median: latencies.length ? quantile(latencies, 0.5) : NaN,
      p95: latencies.length ? quantile(latencies, 0.95) : NaN,
      max: latencies.length ? latencies[latencies.length - 1] : NaN,
      toReceived: median(toReceived),
      afterReceived: median(afterReceived),
      jitterBuffer: perFrame('jitterBufferDelay', 'jitterBufferEmittedCount'),
      jitterTarget: perFrame('jitterBufferTargetDelay', 'jitterBufferEmittedCount'),
      decode: perFrame('totalDecodeTime', 'framesDecoded'),
      assembly: perFrame('totalAssemblyTime', 'framesAssembledFromMultiplePackets'),
      processing: perFrame('totalProcessingDelay', 'framesDecoded'),
      framesDecoded: d('framesDecoded'),
      framesDropped: d('framesDropped'),
      packetsLost: d('packetsLost'),
      decoder: after?.decoderImplementation ?? '',
      hostCpu: (cpuAfter - cpuBefore) / painted.length,
      psnr: still,
      load: load(),
    };
    const f = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
    say(`${label}: latency median ${f(result.median)} ms, p95 ${f(result.p95)} ms, max ${f(result.max)} ms ${result.load}`);
    say(`  split (medians): painted to last packet received ${f(result.toReceived)} ms, ` +
        `received to presented ${f(result.afterReceived)} ms`);
    say(`  counters painted ${result.painted}, seen ${result.seen} (${result.painted - result.seen} lost or skipped), ` +
        `${result.outOfOrder} out of order; ${result.presented} frames presented while painting, ${result.unread} unreadable`);
    say(`  receiver (getStats): jitter buffer ${f(result.jitterBuffer)} ms per frame (target ${f(result.jitterTarget)}), ` +
        `assembly ${f(result.assembly, 2)} ms, decode ${f(result.decode, 2)} ms, first packet to decoded ` +
        `${f(result.processing)} ms; ${result.framesDecoded} decoded, ${result.framesDropped} dropped, ` +
        `${result.packetsLost} packets lost; decoder ${result.decoder}`);
    say(`  host: ${f(result.hostCpu, 2)} ms CPU per painted frame${hostCores ? ` (pinned to ${hostCores})` : ''}`);
    say(`  still picture 1 s after the stop: PSNR ${result.psnr === Infinity ? 'inf' : f(result.psnr, 2)} dB`);
    return result;
  } finally {
    await rig.stop();
  }
}

const painter = await startPainter();
const results = [];
let failed = false;
try {
  say(`latency bench: ${frames} counters every ${period} ms on ${painter.width}x${painter.height} ${load()}`);
  for (const config of configs) {
    try {
      results.push(await runConfig(painter, config));
    } catch (e) {
      failed = true;
      say(`${config.codec} at ratio ${config.ratio}, ${config.fps} fps: did not run: ${e.message}`);
    }
  }
} finally {
  await painter.stop();
}
say('');
say('| configuration | median | p95 | max | painted to received | received to presented | seen / painted | out of order | jitter buffer | decode | host CPU | still PSNR | load |');
say('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
const f = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
for (const r of results)
  say(`| ${r.label} | ${f(r.median)} ms | ${f(r.p95)} ms | ${f(r.max)} ms | ${f(r.toReceived)} ms | ` +
      `${f(r.afterReceived)} ms | ${r.seen} / ${r.painted} | ${r.outOfOrder} | ` +
      `${f(r.jitterBuffer)} ms | ${f(r.decode, 2)} ms | ${f(r.hostCpu, 2)} ms | ${r.psnr === Infinity ? 'inf' : f(r.psnr, 2)} dB | ${r.load.slice(6, -1)} |`);
if (results.some((r) => r.seen === 0)) failed = true;
process.exit(failed ? 1 : 0);
