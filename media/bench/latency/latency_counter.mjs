// Reads the latency painter's frame counter back from a decoded picture. The layout and
// the check byte are latency_painter.cpp's: kBlocks blocks of kBlock pixels at (kLeft,
// kTop) on the screen, bit i white in block i, bits 0-23 the counter, 24-31 its check.
//
// counterReader() is self-contained (it uses nothing outside its own body), so the
// controller page gets the same code through its source text.
export function counterReader() {
  const left = 32, top = 32, block = 48, blocks = 32;
  const check = (value) => ((value ^ (value >> 8) ^ (value >> 16)) & 0xff) ^ 0x5a;
  return {
    // The counter row's rectangle in the picture's own pixels, for a picture `scale`
    // times the screen's size; whole pixels, covering the row.
    region(scale) {
      const x = Math.floor(left * scale), y = Math.floor(top * scale);
      return { x, y, w: Math.ceil((left + block * blocks) * scale) - x, h: Math.ceil((top + block) * scale) - y };
    },
    // `rgba` holds the region (w x h, 4 bytes a pixel); returns the counter, or null when
    // the row does not read as one (check byte wrong, a block neither black nor white).
    read(rgba, w, h, scale) {
      const origin = this.region(scale);
      // The middle half of each block, away from edges that scaling and coding blur.
      const half = Math.max(1, Math.floor((block * scale) / 4));
      let word = 0;
      for (let i = 0; i < blocks; i++) {
        const cx = Math.round((left + (i + 0.5) * block) * scale) - origin.x;
        const cy = Math.round((top + block / 2) * scale) - origin.y;
        let sum = 0, n = 0;
        for (let y = Math.max(0, cy - half); y < Math.min(h, cy + half); y++)
          for (let x = Math.max(0, cx - half); x < Math.min(w, cx + half); x++) {
            const p = (y * w + x) * 4;
            sum += 0.299 * rgba[p] + 0.587 * rgba[p + 1] + 0.114 * rgba[p + 2];
            n++;
          }
        if (n === 0) return null;
        const mean = sum / n;
        if (mean > 80 && mean < 176) return null;
        if (mean >= 176) word = (word | (1 << i)) >>> 0;
      }
      const value = word & 0xffffff;
      return (word >>> 24) === check(value) ? value : null;
    },
  };
}
