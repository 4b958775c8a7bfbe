// The counter reader against pictures drawn here by hand: the painter's layout (blocks of
// 48 pixels from (32, 32), bit i white in block i, check byte = counter bytes xor 0x5A).
import assert from 'node:assert/strict';
import test from 'node:test';
import { counterReader } from './latency_counter.mjs';

// The counter row as the painter draws it, on a mid-grey screen, at `scale`; `blur`
// blends each block's border pixels toward grey as scaling and coding do.
function picture(word, scale, { blur = 0, noise = 0 } = {}) {
  const reader = counterReader();
  const r = reader.region(scale);
  const rgba = new Uint8ClampedArray(r.w * r.h * 4);
  let seed = 7;
  for (let y = 0; y < r.h; y++)
    for (let x = 0; x < r.w; x++) {
      const sx = (x + r.x) / scale, sy = (y + r.y) / scale;
      let v = 128;
      const i = Math.floor((sx - 32) / 48);
      if (sy >= 32 && sy < 80 && i >= 0 && i < 32) {
        v = (word >>> i) & 1 ? 255 : 0;
        const edge = Math.min(sx - 32 - i * 48, 32 + (i + 1) * 48 - sx, sy - 32, 80 - sy);
        if (edge < blur) v = (v + 128) / 2;
      }
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      v += ((seed % 201) / 100 - 1) * noise;
      const p = (y * r.w + x) * 4;
      rgba[p] = rgba[p + 1] = rgba[p + 2] = v;
      rgba[p + 3] = 255;
    }
  return { rgba, w: r.w, h: r.h };
}

const word = (value) => (value | ((((value ^ (value >> 8) ^ (value >> 16)) & 0xff) ^ 0x5a) << 24)) >>> 0;

test('reads the counter at full size, at half size and through blur and noise', () => {
  const cases = [
    { value: 1, scale: 1 },
    { value: 0xabcdef, scale: 1 },
    { value: 0xffffff, scale: 1 },
    { value: 0, scale: 1 },
    { value: 300, scale: 0.5 },
    { value: 0x123456, scale: 0.5, blur: 6, noise: 30 },
    { value: 0x800001, scale: 1, blur: 10, noise: 40 },
    { value: 77, scale: 2 / 3 },
  ];
  const reader = counterReader();
  for (const c of cases) {
    const { rgba, w, h } = picture(word(c.value), c.scale, c);
    assert.equal(reader.read(rgba, w, h, c.scale), c.value, JSON.stringify(c));
  }
});

test('a row that is not a counter reads as none', () => {
  const reader = counterReader();
  // One counter bit flipped: the check byte no longer matches.
  let p = picture(word(0x10203) ^ (1 << 5), 1);
  assert.equal(reader.read(p.rgba, p.w, p.h, 1), null);
  // A grey screen (no painter), and a row half-way between two values' blocks.
  p = picture(0, 1);
  p.rgba.fill(128);
  assert.equal(reader.read(p.rgba, p.w, p.h, 1), null);
  p = picture(word(5), 1);
  const q = picture(word(6), 1);
  for (let i = 0; i < p.rgba.length; i++) p.rgba[i] = (p.rgba[i] + q.rgba[i]) / 2;
  assert.equal(reader.read(p.rgba, p.w, p.h, 1), null);
});
