// A small moving test application for the video tests and the demo: one window with a bar that
// sweeps across it and a clock that changes every frame, redrawn 30 times per second until it is
// killed. With --static it draws once and then only answers exposures.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  bool still = argc > 1 && std::strcmp(argv[1], "--static") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "moving_window: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, BlackPixel(d, screen),
                                   0x203040);
  XStoreName(d, win, "Orvella moving test");
  XSelectInput(d, win, ExposureMask);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XFlush(d);
  std::printf("window 0x%lx\n", win);
  std::fflush(stdout);
  unsigned long frame = 0;
  const auto period = std::chrono::milliseconds(33);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    if (!still || frame == 0) {
      XSetForeground(d, gc, 0x203040);
      XFillRectangle(d, win, gc, 0, 0, w, h);
      const int x = static_cast<int>((frame * 12) % static_cast<unsigned long>(w));
      XSetForeground(d, gc, 0xf0c020);
      XFillRectangle(d, win, gc, x, h / 4, w / 8, h / 2);
      XSetForeground(d, gc, 0x40d080);
      XFillArc(d, win, gc, w / 2 - 60 + static_cast<int>((frame * 7) % 120), h / 8, 80, 80, 0, 360 * 64);
      char text[64];
      std::snprintf(text, sizeof text, "frame %lu", frame);
      XSetForeground(d, gc, 0xffffff);
      XDrawString(d, win, gc, 20, 30, text, static_cast<int>(std::strlen(text)));
      XFlush(d);
    }
    ++frame;
    next += period;
    std::this_thread::sleep_until(next);
  }
}
