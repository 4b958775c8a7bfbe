// The desktop-like BGRA picture of the media tests and benchmarks: a soft
// gradient, a panel of text-like lines and a red box that moves from frame to
// frame. The panel's ink and the box's size and step are each user's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media_test {

// The box: `x` is its left edge; it spans `w` columns and `h` rows below the
// picture's upper two thirds.
struct Box {
  std::uint32_t x, w, h;
};

// A `w` by `h` picture whose panel (from w/8 to w/2 across and h/6 to h/2
// down) takes the grey `panel(x, y)` gives.
template <class Panel>
std::vector<std::uint8_t> screen(std::uint32_t w, std::uint32_t h, Panel&& panel, Box box) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(40 + x * 150 / w);
      p[1] = static_cast<std::uint8_t>(60 + y * 120 / h);
      p[2] = static_cast<std::uint8_t>(90 + (x + y) * 60 / (w + h));
      p[3] = 255;
      if (x > w / 8 && x < w / 2 && y > h / 6 && y < h / 2) p[0] = p[1] = p[2] = panel(x, y);
      if (x >= box.x && x < box.x + box.w && y > h * 2 / 3 && y < h * 2 / 3 + box.h) {
        p[0] = 30;
        p[1] = 30;
        p[2] = 220;
      }
    }
  }
  return px;
}

}  // namespace media_test
