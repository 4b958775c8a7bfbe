// The latency benchmark's painter: a full-screen override-redirect window showing a still,
// desktop-like picture with a frame counter drawn on it as a row of large black and white
// blocks, which it changes at a steady period when told to.
//
//   media_latency_painter
//
// Commands, one per line on standard input:
//   go N PERIOD_MS   paints the next N counter values, one every PERIOD_MS, and prints
//                    "painted VALUE TIME_MS" for each, TIME_MS the wall clock
//                    (CLOCK_REALTIME, milliseconds with fractions) once the server has
//                    drawn it, then "stopped"
//   dump FILE        writes the screen as the server holds it (BGRA rows, top-down, 4 bytes
//                    a pixel) to FILE and prints "dumped WIDTHxHEIGHT"
// Prints "ready WIDTHxHEIGHT" once the window is shown (with counter 0); exits 0 when
// standard input closes, 1 when the display cannot be opened or a command is malformed.
//
// The counter row: kBlocks blocks of kBlock x kBlock pixels at (kLeft, kTop); block i
// (from the left) is white when bit i of the word is set. Bits 0-23 hold the counter,
// bits 24-31 a check byte (the three counter bytes xor 0x5A), so a reader can tell a
// counter from a smeared picture. latency_counter.mjs reads it back.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kLeft = 32, kTop = 32, kBlock = 48, kBlocks = 32;

std::uint32_t counter_word(std::uint32_t value) {
  value &= 0xFFFFFF;
  const std::uint32_t check = ((value ^ (value >> 8) ^ (value >> 16)) & 0xFF) ^ 0x5A;
  return value | (check << 24);
}

double wall_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A still desktop: a soft gradient, a light panel with lines of text-like strokes and a
// dark title bar, so that the still picture's quality is measured on something like text.
std::vector<std::uint32_t> background(int w, int h) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uint32_t seed = 4242;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto r = static_cast<std::uint32_t>(40 + x * 60 / w), g = static_cast<std::uint32_t>(70 + y * 80 / h),
           b = static_cast<std::uint32_t>(120 + (x + y) * 60 / (w + h));
      const bool panel = x > w / 6 && x < w * 5 / 6 && y > h / 5 && y < h * 9 / 10;
      if (panel) {
        seed = seed * 1664525u + 1013904223u;
        const bool title = y < h / 5 + 28;
        const bool stroke = (y % 20) < 12 && ((x / 8 + y / 20 * 5) % 11) < 8 && (seed >> 28) < 11;
        r = g = b = title ? 60 : stroke ? 25 : 238;
      }
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          (r << 16) | (g << 8) | b;
    }
  return px;
}

class Painter {
public:
  bool open() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    const int s = DefaultScreen(dpy_);
    w_ = DisplayWidth(dpy_, s);
    h_ = DisplayHeight(dpy_, s);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = None;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, s), 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attrs);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    // The counter is drawn into a pixmap and copied in one request, so a capture never
    // sees half of one value and half of the next.
    row_ = XCreatePixmap(dpy_, win_, kBlock * kBlocks, kBlock, static_cast<unsigned>(DefaultDepth(dpy_, s)));
    picture_ = background(w_, h_);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, s), static_cast<unsigned>(DefaultDepth(dpy_, s)),
                                 ZPixmap, 0, reinterpret_cast<char*>(picture_.data()), static_cast<unsigned>(w_),
                                 static_cast<unsigned>(h_), 32, w_ * 4);
    // Wait for the window to be mapped before drawing, so the first picture is not lost.
    XSelectInput(dpy_, win_, StructureNotifyMask);
    XMapRaised(dpy_, win_);
    for (XEvent e; XNextEvent(dpy_, &e) == 0;)
      if (e.type == MapNotify) break;
    XPutImage(dpy_, win_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    image->data = nullptr;
    XDestroyImage(image);
    draw(0);
    return true;
  }

  ~Painter() {
    if (!dpy_) return;
    XFreePixmap(dpy_, row_);
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  // Draws one counter value and returns the wall-clock time once the server has drawn it.
  double draw(std::uint32_t value) {
    const std::uint32_t word = counter_word(value);
    for (int i = 0; i < kBlocks; ++i) {
      XSetForeground(dpy_, gc_, (word >> i) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(dpy_, row_, gc_, i * kBlock, 0, kBlock, kBlock);
    }
    XCopyArea(dpy_, row_, win_, gc_, 0, 0, kBlock * kBlocks, kBlock, kLeft, kTop);
    XSync(dpy_, False);
    return wall_ms();
  }

  void paint(int count, double period_ms) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const auto period_ns = static_cast<long>(period_ms * 1e6);
    for (int i = 0; i < count; ++i) {
      const std::uint32_t value = ++value_;
      const double at = draw(value);
      std::printf("painted %u %.3f\n", value, at);
      next.tv_nsec += period_ns;
      while (next.tv_nsec >= 1'000'000'000L) {
        next.tv_nsec -= 1'000'000'000L;
        ++next.tv_sec;
      }
      // The painter's own pace: a steady period whatever the drawing took.
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    std::printf("stopped\n");
    std::fflush(stdout);
  }

  bool dump(const std::string& file) {
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(w_),
                              static_cast<unsigned>(h_), AllPlanes, ZPixmap);
    if (!image) return false;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    bool ok = out != nullptr;
    for (int y = 0; ok && y < h_; ++y)
      for (int x = 0; ok && x < w_; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const unsigned char bgra[4] = {static_cast<unsigned char>(p & 0xFF), static_cast<unsigned char>((p >> 8) & 0xFF),
                                       static_cast<unsigned char>((p >> 16) & 0xFF), 255};
        ok = std::fwrite(bgra, 1, 4, out) == 4;
      }
    if (out && std::fclose(out) != 0) ok = false;
    XDestroyImage(image);
    if (ok) std::printf("dumped %dx%d\n", w_, h_);
    std::fflush(stdout);
    return ok;
  }

  int width() const { return w_; }
  int height() const { return h_; }

private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_{};
  Pixmap row_ = 0;
  std::vector<std::uint32_t> picture_;
  int w_ = 0, h_ = 0;
  std::uint32_t value_ = 0;
};

}  // namespace

int main() {
  Painter painter;
  if (!painter.open()) {
    std::fprintf(stderr, "latency painter: cannot open the display\n");
    return 1;
  }
  std::printf("ready %dx%d\n", painter.width(), painter.height());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "go") {
      int count = 0;
      double period = 0;
      if (!(in >> count >> period) || count <= 0 || period <= 0) {
        std::fprintf(stderr, "latency painter: bad command: %s\n", line.c_str());
        return 1;
      }
      painter.paint(count, period);
    } else if (command == "dump") {
      std::string file;
      if (!(in >> file) || !painter.dump(file)) {
        std::fprintf(stderr, "latency painter: cannot dump the screen: %s\n", line.c_str());
        return 1;
      }
    } else if (!command.empty()) {
      std::fprintf(stderr, "latency painter: unknown command: %s\n", line.c_str());
      return 1;
    }
  }
  return 0;
}
