#include "platform/x11_input.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/x11/input.hpp"

namespace tandry_platform {

std::optional<std::uint32_t> keysym_of_virtual_key(std::uint16_t vk) {
  if (vk >= 48 && vk <= 57) return XK_0 + (vk - 48);
  if (vk >= 65 && vk <= 90) return XK_a + (vk - 65);
  if (vk >= 96 && vk <= 105) return XK_KP_0 + (vk - 96);
  if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
  switch (vk) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 12: return XK_Clear;
    case 13: return XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 19: return XK_Pause;
    case 20: return XK_Caps_Lock;
    case 27: return XK_Escape;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 41: return XK_Select;
    case 42: return XK_Print;
    case 43: return XK_Execute;
    case 44: return XK_Print;
    case 45: return XK_Insert;
    case 46: return XK_Delete;
    case 47: return XK_Help;
    case 91: return XK_Super_L;
    case 92: return XK_Super_R;
    case 93: return XK_Menu;
    case 106: return XK_KP_Multiply;
    case 107: return XK_KP_Add;
    case 108: return XK_KP_Separator;
    case 109: return XK_KP_Subtract;
    case 110: return XK_KP_Decimal;
    case 111: return XK_KP_Divide;
    case 144: return XK_Num_Lock;
    case 145: return XK_Scroll_Lock;
    case 160: return XK_Shift_L;
    case 161: return XK_Shift_R;
    case 162: return XK_Control_L;
    case 163: return XK_Control_R;
    case 164: return XK_Alt_L;
    case 165: return XK_Alt_R;
    case 186: return XK_semicolon;
    case 187: return XK_equal;
    case 188: return XK_comma;
    case 189: return XK_minus;
    case 190: return XK_period;
    case 191: return XK_slash;
    case 192: return XK_grave;
    case 219: return XK_bracketleft;
    case 220: return XK_backslash;
    case 221: return XK_bracketright;
    case 222: return XK_apostrophe;
    case 226: return XK_less;
    default: return std::nullopt;
  }
}

namespace {

class X11Input final : public InputBackend {
public:
  explicit X11Input(common::x11::InputInjector injector) : x_(std::move(injector)) {}

  void key(std::uint16_t vk, bool /*extended: X keysyms already tell the keys apart*/, bool up) override {
    if (auto sym = keysym_of_virtual_key(vk)) x_.key(*sym, up);
  }

  void unicode_unit(char16_t unit) override {
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (high_) x_.type(common::x11::keysym_for_code_point(0xfffd));  // a high surrogate without its pair
      high_ = unit;
      return;
    }
    char32_t c = unit;
    if (unit >= 0xdc00 && unit <= 0xdfff) {
      if (!high_) c = 0xfffd;
      else c = 0x10000 + ((char32_t{*high_} - 0xd800) << 10) + (unit - 0xdc00);
      high_.reset();
    } else if (high_) {
      x_.type(common::x11::keysym_for_code_point(0xfffd));
      high_.reset();
    }
    x_.type(common::x11::keysym_for_code_point(c));
  }

  void button(MouseButton b, bool up) override { x_.button(b == MouseButton::left ? 1 : 3, up); }

  void wheel(std::int32_t delta, bool horizontal) override {
    const std::int64_t clicks = std::min<std::int64_t>(std::llabs(std::int64_t{delta}) / 120, kMaxWheelClicks);
    const unsigned button = horizontal ? (delta > 0 ? 7 : 6) : (delta > 0 ? 4 : 5);
    for (std::int64_t i = 0; i < clicks; ++i) {
      x_.button(button, false);
      x_.button(button, true);
    }
  }

  void set_cursor(std::int32_t x, std::int32_t y) override { x_.move_pointer(x, y); }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return x_.pointer(); }

  void pause(std::chrono::milliseconds d) override {
    x_.sync();
    std::this_thread::sleep_for(d);
  }

  void sync() override { x_.sync(); }

  ~X11Input() override { x_.sync(); }

private:
  common::x11::InputInjector x_;
  std::optional<char16_t> high_;
};

}  // namespace

common::Result<std::unique_ptr<InputBackend>> open_x11_input() {
  auto injector = common::x11::InputInjector::open();
  if (!injector.ok()) return std::move(injector).error();
  return std::unique_ptr<InputBackend>(std::make_unique<X11Input>(std::move(injector).value()));
}

}  // namespace tandry_platform
