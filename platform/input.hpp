// Remote input: the one record of held keys and buttons that the host process
// shares, and the injection of a controller's input events as key, button,
// wheel and pointer events of an InputBackend.
//
// Every call here blocks for the pauses of its key sequences (up to about
// 1.6 s), so callers run it on the input thread of HostPlatform
// (platform/host_platform.hpp), never on an I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/capture_sources.hpp"

namespace tandry_platform {

// The held-input record: one per process, shared by every session.
struct InputState {
  std::mutex lock;  // guards held_keys only
  std::unordered_set<std::uint16_t> held_keys;
  std::atomic<bool> left_button_held{false};
  std::atomic<bool> right_button_held{false};
  std::atomic<bool> copy_shortcut_sent{false};

  // Atomically reads and clears copy_shortcut_sent.
  bool take_copy_shortcut() { return copy_shortcut_sent.exchange(false); }
};

// The kind of one remote input event, read once from its `type` text where
// the event arrives (input_type); every step below works with this value.
enum class InputType {
  unknown,  // a type text this host does not know: nothing is injected
  mouseMove,
  mouseDrag,
  setPosition,
  mouseMoveRelative,
  leftClick,
  mouseClick,
  doubleClick,
  mouseDoubleClick,
  rightClick,
  pressButtonLeft,
  mouseLeftButtonPress,
  releaseButtonLeft,
  mouseLeftButtonRelease,
  pressButtonRight,
  mouseRightButtonPress,
  releaseButtonRight,
  mouseRightButtonRelease,
  scrollUp,
  scrollDown,
  scrollLeft,
  scrollRight,
  mouseScroll,
  text,
  keyboardType,
  keyboardPress,
  keyboardPressKey,
  keyboardRelease,
  keyboardReleaseKey,
  keyboardReplace,
  releaseAll,
  resumeInput,
};

// The kind named by a `type` text (compared exactly); unknown for any other text.
InputType input_type(std::string_view name);

// One remote input event (the members of a qvTandryBehavior payload that
// injection reads).
struct InputEvent {
  InputType type = InputType::unknown;
  std::optional<double> x, y, dx, dy;
  std::optional<std::vector<nlohmann::json>> key;
  std::optional<std::string> text;
  std::optional<std::int32_t> amount;
  std::optional<bool> enter;
};

enum class MouseButton { left, right };

// The desktop's input facilities. Virtual-key codes are the controller's
// vocabulary; the backend maps them to its own keys.
class InputBackend {
public:
  virtual ~InputBackend() = default;
  // One key event; `extended` follows extended_key_rule.
  virtual void key(std::uint16_t vk, bool extended, bool up) = 0;
  // One Unicode key press and release of one UTF-16 code unit. A backend that
  // types whole characters joins a high surrogate with the low one after it.
  virtual void unicode_unit(char16_t unit) = 0;
  virtual void button(MouseButton button, bool up) = 0;
  // Wheel steps in the unit of 120 per notch; `horizontal` for the tilt wheel.
  virtual void wheel(std::int32_t delta, bool horizontal) = 0;
  virtual void set_cursor(std::int32_t x, std::int32_t y) = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor() = 0;
  // A blocking pause of the calling thread.
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // Returns once the desktop has taken every event sent so far.
  virtual void sync() {}
};

// The rectangle used when a session has no target.
inline constexpr WindowBounds kDefaultTargetRect{0, 0, 1920, 1080};

// Whether key events of `vk` carry the extended-key flag.
bool extended_key_rule(std::uint16_t vk);

struct ModifierSnapshot {
  bool ctrl = false, win = false, shift = false, alt = false;
  friend bool operator==(const ModifierSnapshot&, const ModifierSnapshot&) = default;
};
// Taken from a held set (the caller holds the lock).
ModifierSnapshot modifier_snapshot(const std::unordered_set<std::uint16_t>& held);

// A per-mille position (0..1000 of each side) inside `rect`, in screen pixels.
std::pair<std::int32_t, std::int32_t> point_in_target(double x, double y, const WindowBounds& rect);

// What the caller learns from one injected event.
struct InjectOutcome {
  // A keyboardReplace that typed nothing because the target was not in front.
  bool blocked = false;
  // The target's rectangle the event's position was placed in; none when
  // there was no target to measure (the default rectangle served).
  std::optional<WindowBounds> rect;
};

// Questions injection asks of the window side (focus.hpp answers them).
struct InjectContext {
  // Whether the window in front is a terminal.
  bool foreground_is_terminal = false;
  // Whether the session's target (or a window it owns) is in front; true when
  // the session has no window target.
  bool target_in_front = true;
};

// Executes one event. Unknown types and events without their required fields
// do nothing. `rect` absent means kDefaultTargetRect.
InjectOutcome inject_input(InputBackend& backend, InputState& state, const InputEvent& event,
                           const std::optional<WindowBounds>& rect, const InjectContext& context);

// Releases every held key and button and empties the held set.
void release_all(InputBackend& backend, InputState& state);

void tap_key(InputBackend& backend, std::uint16_t vk);
void key_up(InputBackend& backend, std::uint16_t vk);
void key_down(InputBackend& backend, std::uint16_t vk);
void ctrl_chord(InputBackend& backend, std::uint16_t vk);
void type_text(InputBackend& backend, std::string_view text);

}  // namespace tandry_platform
