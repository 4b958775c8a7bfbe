// An InputBackend that performs nothing and records every call as one line of
// text, for tests of injection and of its callers:
//   "down 17", "up 36 ext", "char U+0061", "pause 15", "left down", "right up",
//   "wheel 120", "hwheel -120", "move 900 50".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/input.hpp"

namespace tandry_platform {

class RecordingInput final : public InputBackend {
public:
  std::vector<std::string> events;
  std::pair<std::int32_t, std::int32_t> pointer{0, 0};
  bool cursor_readable = true;

  void key(std::uint16_t vk, bool extended, bool up) override {
    events.push_back(std::string(up ? "up " : "down ") + std::to_string(vk) + (extended ? " ext" : ""));
  }
  void unicode_unit(char16_t unit) override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "char U+%04X", static_cast<unsigned>(unit));
    events.emplace_back(buf);
  }
  void button(MouseButton b, bool up) override {
    events.push_back(std::string(b == MouseButton::left ? "left" : "right") + (up ? " up" : " down"));
  }
  void wheel(std::int32_t delta, bool horizontal) override {
    events.push_back((horizontal ? "hwheel " : "wheel ") + std::to_string(delta));
  }
  void set_cursor(std::int32_t x, std::int32_t y) override {
    pointer = {x, y};
    events.push_back("move " + std::to_string(x) + " " + std::to_string(y));
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override {
    if (!cursor_readable) return std::nullopt;
    return pointer;
  }
  void pause(std::chrono::milliseconds d) override { events.push_back("pause " + std::to_string(d.count())); }

  // Takes the events recorded so far.
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

}  // namespace tandry_platform
