// Synthetic input over XTest: key events by keysym (a keysym without a keycode
// is typed through a free keycode lent to it, given back when the injector
// closes), pointer buttons, wheel clicks and motion, and the pointer position. Not thread-safe: one
// thread uses one InputInjector, on a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/core/error.hpp"
#include "common/x11/x11.hpp"

namespace common::x11 {

using KeySym = std::uint32_t;

// The keysym that types a Unicode code point: the Latin-1 keysym for
// printable Latin-1, the function keysym for CR, LF, tab and backspace, else
// 0x1000000 + the code point.
KeySym keysym_for_code_point(char32_t c);

class InputInjector {
public:
  // Fails when the display cannot be opened or has no XTest extension.
  static Result<InputInjector> open(const std::string& display = {});

  InputInjector(InputInjector&&) noexcept;
  ~InputInjector();

  // One key event for `keysym`: its own keycode, or a free keycode lent to it.
  void key(KeySym keysym, bool up);
  // Press and release of a keysym typed as a character (always through a
  // keycode whose every level is that keysym, so no modifier changes it).
  void type(KeySym keysym);
  // Button 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
  void button(unsigned button, bool up);
  void move_pointer(std::int32_t x, std::int32_t y);
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer() const;
  // Waits until the server has processed every request sent so far.
  void sync();

private:
  struct Impl;
  explicit InputInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::x11
