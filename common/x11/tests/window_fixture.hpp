// What the window fixtures of the X11 tests share (x11_test_windows and the
// media tests' painter): their window specs on the command line, the size and
// place they ask the window manager for, and the line of window ids they print
// once their windows are up.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace x11_fixture {

// Calls `item(key, value)` for each key=value pair of `spec` (pairs joined by
// ';', empty ones skipped); false when a pair has no '=' or `item` refuses it.
template <class Item>
bool parse_pairs(const std::string& spec, Item&& item) {
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    std::size_t end = spec.find(';', pos);
    if (end == std::string::npos) end = spec.size();
    const std::string pair = spec.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string::npos) return false;
    if (!item(pair.substr(0, eq), pair.substr(eq + 1))) return false;
  }
  return true;
}

// Each argument after the program's name read as one spec, its pairs (parse_pairs)
// handed to `set(spec, key, value)`; false, after saying which on stderr, at the
// first bad one.
template <class Spec, class Set>
bool read_specs(int argc, char** argv, Set&& set, std::vector<Spec>& specs) {
  for (int i = 1; i < argc; ++i) {
    Spec s;
    if (!parse_pairs(argv[i], [&](const std::string& key, const std::string& value) { return set(s, key, value); })) {
      std::fprintf(stderr, "bad spec: %s\n", argv[i]);
      return false;
    }
    specs.push_back(s);
  }
  return true;
}

// What a fixture program starts from: the specs of its command line and the display its
// windows go on.
template <class Spec>
struct Start {
  std::vector<Spec> specs;
  Display* dpy = nullptr;
};

// Reads the specs (read_specs) and opens the display; a bad spec or no display ends the
// program with status 1, after saying which on stderr.
template <class Spec, class Set>
Start<Spec> start(int argc, char** argv, Set&& set) {
  Start<Spec> start;
  if (!read_specs(argc, argv, set, start.specs)) std::exit(1);
  start.dpy = XOpenDisplay(nullptr);
  if (!start.dpy) {
    std::fprintf(stderr, "no display\n");
    std::exit(1);
  }
  return start;
}

// Asks for the window's place and size as the user's own (USPosition, USSize).
inline void ask_place(Display* dpy, Window w, int x, int y, int width, int height) {
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = width;
  size.height = height;
  XSetWMNormalHints(dpy, w, &size);
}

// The window ids in decimal on one line, separated by blanks, flushed.
inline void print_ids(const std::vector<Window>& windows) {
  std::string line;
  for (Window w : windows) line += (line.empty() ? "" : " ") + std::to_string(w);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace x11_fixture
