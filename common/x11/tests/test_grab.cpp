// Writes a rectangle of the screen as it is shown now, as a binary PPM (P6) on
// standard output, for tests that look at what a program drew.
//
//   x11_test_grab X Y WIDTH HEIGHT
//
// Exits 1 without a display or when the rectangle is not on the screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The 8-bit value of the colour channel under `mask`.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: x11_test_grab X Y WIDTH HEIGHT\n");
    return 1;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > DisplayWidth(dpy, screen) || y + h > DisplayHeight(dpy, screen)) {
    std::fprintf(stderr, "the rectangle is not on the screen\n");
    return 1;
  }
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      out += static_cast<char>(channel(p, image->red_mask));
      out += static_cast<char>(channel(p, image->green_mask));
      out += static_cast<char>(channel(p, image->blue_mask));
    }
  XDestroyImage(image);
  XCloseDisplay(dpy);
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
