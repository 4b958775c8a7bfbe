#include "platform/input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/core/text.hpp"
#include "platform/key_names.hpp"

namespace tandry_platform {
namespace {

using std::chrono::milliseconds;

constexpr std::uint16_t kShift = 16, kLeftShift = 160, kRightShift = 161;
constexpr std::uint16_t kCtrl = 17, kAlt = 18, kLeftWin = 91, kRightWin = 92;
constexpr std::uint16_t kEnter = 13, kBackspace = 8, kEscape = 27, kEnd = 35;

std::int32_t clamp32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// Nearest integer, halves away from zero, limited to 32 bits.
std::int32_t round32(double v) { return clamp32(std::round(v)); }

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

// 120 per notch, computed in 64 bits and saturated.
std::int32_t notches(std::int64_t count) { return saturate(count * 120); }

void shift_ups(InputBackend& b) {
  key_up(b, kShift);
  key_up(b, kLeftShift);
  key_up(b, kRightShift);
}

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

void positioned(InputBackend& b, const InputEvent& e, const WindowBounds& rect) {
  if (e.x && e.y) {
    auto [px, py] = point_in_target(*e.x, *e.y, rect);
    b.set_cursor(px, py);
  }
}

void press_or_release(InputBackend& b, InputState& state, const InputEvent& e, bool press) {
  const auto& items = *e.key;
  for (const auto& item : items) {
    if (item.is_string()) {
      const auto& s = item.get_ref<const std::string&>();
      if (s.size() == 1 && is_ascii_punctuation(static_cast<unsigned char>(s[0]))) {
        if (press) {
          shift_ups(b);
          type_text(b, s);
        }
        continue;
      }
    }
    const auto vk = key_code(item);
    if (!vk) {
      if (press && item.is_string()) {
        const auto& s = item.get_ref<const std::string&>();
        if (common::text::scalar_count(s) == 1) type_text(b, s);
      }
      continue;
    }
    ModifierSnapshot mods;
    {
      std::lock_guard guard(state.lock);
      if (press) state.held_keys.insert(*vk);
      else state.held_keys.erase(*vk);
      mods = modifier_snapshot(state.held_keys);
    }
    if (press) {
      const bool chord_key = *vk == 65 || *vk == 67 || *vk == 86 || *vk == 88;
      if (chord_key && (mods.ctrl || mods.win) && !mods.shift && !mods.alt) {
        ctrl_chord(b, *vk);
        if (mods.ctrl && items.size() == 1) key_down(b, kCtrl);
        if (*vk == 67 || *vk == 88) state.copy_shortcut_sent = true;
      } else {
        if (*vk == kEnter) shift_ups(b);
        key_down(b, *vk);
      }
    } else if ((*vk == kLeftWin || *vk == kRightWin) && !mods.ctrl) {
      key_down(b, kCtrl);
      key_up(b, *vk);
      key_up(b, kCtrl);
    } else {
      key_up(b, *vk);
    }
  }
}

void replace_text(InputBackend& b, const InputEvent& e, const InjectContext& context) {
  std::string t = e.text.value_or("");
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
  if (context.foreground_is_terminal) {
    tap_key(b, kEscape);
    b.pause(milliseconds(15));
    ctrl_chord(b, 85);
    b.pause(milliseconds(15));
    tap_key(b, kEnd);
    b.pause(milliseconds(15));
    for (int i = 0; i < 50; ++i) {
      key_down(b, kBackspace);
      b.pause(milliseconds(25));
      key_up(b, kBackspace);
    }
    b.pause(milliseconds(30));
    if (!t.empty()) {
      type_text(b, t);
      b.pause(milliseconds(120));
    }
  } else {
    ctrl_chord(b, 65);
    tap_key(b, kBackspace);
    if (!t.empty()) {
      b.pause(milliseconds(20));
      type_text(b, t);
    }
  }
  if (e.enter.value_or(false)) {
    for (std::uint16_t vk : {16, 160, 161, 17, 162, 163, 18, 91}) key_up(b, vk);
    b.pause(milliseconds(30));
    tap_key(b, kEnter);
  }
  for (std::uint16_t vk : {kCtrl, kShift, kAlt, kLeftWin}) key_up(b, vk);
}

}  // namespace

InputType input_type(std::string_view name) {
  static constexpr std::pair<std::string_view, InputType> names[] = {
      {"mouseMove", InputType::mouseMove},
      {"mouseDrag", InputType::mouseDrag},
      {"setPosition", InputType::setPosition},
      {"mouseMoveRelative", InputType::mouseMoveRelative},
      {"leftClick", InputType::leftClick},
      {"mouseClick", InputType::mouseClick},
      {"doubleClick", InputType::doubleClick},
      {"mouseDoubleClick", InputType::mouseDoubleClick},
      {"rightClick", InputType::rightClick},
      {"pressButtonLeft", InputType::pressButtonLeft},
      {"mouseLeftButtonPress", InputType::mouseLeftButtonPress},
      {"releaseButtonLeft", InputType::releaseButtonLeft},
      {"mouseLeftButtonRelease", InputType::mouseLeftButtonRelease},
      {"pressButtonRight", InputType::pressButtonRight},
      {"mouseRightButtonPress", InputType::mouseRightButtonPress},
      {"releaseButtonRight", InputType::releaseButtonRight},
      {"mouseRightButtonRelease", InputType::mouseRightButtonRelease},
      {"scrollUp", InputType::scrollUp},
      {"scrollDown", InputType::scrollDown},
      {"scrollLeft", InputType::scrollLeft},
      {"scrollRight", InputType::scrollRight},
      {"mouseScroll", InputType::mouseScroll},
      {"text", InputType::text},
      {"keyboardType", InputType::keyboardType},
      {"keyboardPress", InputType::keyboardPress},
      {"keyboardPressKey", InputType::keyboardPressKey},
      {"keyboardRelease", InputType::keyboardRelease},
      {"keyboardReleaseKey", InputType::keyboardReleaseKey},
      {"keyboardReplace", InputType::keyboardReplace},
      {"releaseAll", InputType::releaseAll},
      {"resumeInput", InputType::resumeInput},
  };
  for (const auto& [text, type] : names)
    if (text == name) return type;
  return InputType::unknown;
}

bool extended_key_rule(std::uint16_t vk) {
  return (vk >= 33 && vk <= 46) || (vk >= 91 && vk <= 93) || vk == 111 || vk == 163 || vk == 165;
}

ModifierSnapshot modifier_snapshot(const std::unordered_set<std::uint16_t>& held) {
  auto any = [&](std::initializer_list<std::uint16_t> codes) {
    return std::any_of(codes.begin(), codes.end(), [&](std::uint16_t c) { return held.count(c) != 0; });
  };
  return {any({17, 162, 163}), any({91, 92}), any({16, 160, 161}), any({18, 164, 165})};
}

std::pair<std::int32_t, std::int32_t> point_in_target(double x, double y, const WindowBounds& rect) {
  auto axis = [](double v, std::int32_t origin, std::uint32_t size) {
    if (std::isnan(v) || v < 0) v = 0;
    if (v > 1000) v = 1000;
    const double extent = size == 0 ? 1.0 : static_cast<double>(size);
    return saturate(std::int64_t{origin} + round32(v / 1000.0 * extent));
  };
  return {axis(x, rect.x, rect.width), axis(y, rect.y, rect.height)};
}

void key_down(InputBackend& b, std::uint16_t vk) { b.key(vk, extended_key_rule(vk), false); }
void key_up(InputBackend& b, std::uint16_t vk) { b.key(vk, extended_key_rule(vk), true); }

void tap_key(InputBackend& b, std::uint16_t vk) {
  key_down(b, vk);
  b.pause(milliseconds(25));
  key_up(b, vk);
}

void ctrl_chord(InputBackend& b, std::uint16_t vk) {
  key_down(b, kCtrl);
  key_up(b, kLeftWin);
  key_up(b, kRightWin);
  key_up(b, kShift);
  key_up(b, kAlt);
  b.pause(milliseconds(15));
  key_down(b, vk);
  b.pause(milliseconds(25));
  key_up(b, vk);
  b.pause(milliseconds(20));
  key_up(b, kCtrl);
  b.pause(milliseconds(25));
}

void type_text(InputBackend& b, std::string_view text) {
  for (char16_t unit : common::text::to_utf16(text)) b.unicode_unit(unit);
}

void release_all(InputBackend& b, InputState& state) {
  {
    std::lock_guard guard(state.lock);
    const auto mods = modifier_snapshot(state.held_keys);
    const bool ctrl_first = !state.held_keys.empty() && mods.win && !mods.ctrl;
    if (ctrl_first) key_down(b, kCtrl);
    for (std::uint16_t vk : state.held_keys) key_up(b, vk);
    state.held_keys.clear();
    if (ctrl_first) key_up(b, kCtrl);
  }
  if (state.left_button_held.exchange(false)) b.button(MouseButton::left, true);
  if (state.right_button_held.exchange(false)) b.button(MouseButton::right, true);
}

InjectOutcome inject_input(InputBackend& b, InputState& state, const InputEvent& e,
                           const std::optional<WindowBounds>& rect_in, const InjectContext& context) {
  const WindowBounds rect = rect_in.value_or(kDefaultTargetRect);
  auto click = [&](MouseButton button, std::atomic<bool>& flag, int times) {
    positioned(b, e, rect);
    flag = false;
    for (int i = 0; i < times; ++i) {
      b.button(button, false);
      b.button(button, true);
    }
  };
  auto press = [&](MouseButton button, std::atomic<bool>& flag, bool up) {
    positioned(b, e, rect);
    flag = !up;
    b.button(button, up);
  };
  auto scroll = [&](std::int32_t sign, bool horizontal) {
    positioned(b, e, rect);
    const std::int64_t count = e.amount ? std::max<std::int64_t>(1, *e.amount) : 1;
    b.wheel(saturate(sign * std::int64_t{notches(count)}), horizontal);
  };

  using enum InputType;
  switch (e.type) {
    case mouseMove:
    case mouseDrag:
    case setPosition:
      if (e.x && e.y) positioned(b, e, rect);
      break;
    case mouseMoveRelative: {
      const std::int32_t dx = e.dx ? round32(*e.dx) : 0, dy = e.dy ? round32(*e.dy) : 0;
      if (auto at = b.cursor())
        b.set_cursor(saturate(std::int64_t{at->first} + dx), saturate(std::int64_t{at->second} + dy));
      break;
    }
    case leftClick: click(MouseButton::left, state.left_button_held, 1); break;
    case doubleClick:
    case mouseDoubleClick: click(MouseButton::left, state.left_button_held, 2); break;
    case rightClick: click(MouseButton::right, state.right_button_held, 1); break;
    case pressButtonLeft:
    case mouseLeftButtonPress: press(MouseButton::left, state.left_button_held, false); break;
    case releaseButtonLeft:
    case mouseLeftButtonRelease: press(MouseButton::left, state.left_button_held, true); break;
    case pressButtonRight:
    case mouseRightButtonPress: press(MouseButton::right, state.right_button_held, false); break;
    case releaseButtonRight:
    case mouseRightButtonRelease: press(MouseButton::right, state.right_button_held, true); break;
    case scrollUp: scroll(1, false); break;
    case scrollDown: scroll(-1, false); break;
    case scrollLeft: scroll(-1, true); break;
    case scrollRight: scroll(1, true); break;
    case mouseScroll: {
      std::int32_t delta = 0;
      if (e.dy) delta = notches(round32(*e.dy));
      else if (e.amount) delta = notches(*e.amount);
      b.wheel(delta, false);
      break;
    }
    case keyboardType:
      if (e.text) {
        shift_ups(b);
        type_text(b, *e.text);
      }
      break;
    case keyboardPress:
    case keyboardPressKey:
      if (e.key) press_or_release(b, state, e, true);
      break;
    case keyboardRelease:
    case keyboardReleaseKey:
      if (e.key) press_or_release(b, state, e, false);
      break;
    case keyboardReplace:
      if (!context.target_in_front) return {.blocked = true};
      replace_text(b, e, context);
      break;
    case releaseAll: release_all(b, state); break;
    case unknown:
    case mouseClick:
    case text:
    case resumeInput: break;
  }
  return {};
}

}  // namespace tandry_platform
