#include "bridge/workspace/capture/pending_input.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "bridge/formats/dom/page_command.hpp"
#include "bridge/formats/members.hpp"

namespace bridge::pending_input {

namespace {

using members::member;

std::optional<double> delta(const Value& value, std::string_view name) {
  const Value& d = member(value, name);
  if (!d.is_number()) return std::nullopt;
  const double v = d.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > max_wheel_delta) return std::nullopt;
  return v;
}

// merge_pointer with the kinds read.
bool merge_read(std::optional<dom::formats::InputKind> earlier_kind, Value& earlier, std::optional<dom::formats::InputKind> later_kind,
                const Value& later) {
  if (!earlier_kind || earlier_kind != later_kind) return false;
  if (*later_kind == dom::formats::InputKind::hover && member(earlier, "stream") == member(later, "stream")) {
    earlier = later;
    return true;
  }
  if (*later_kind != dom::formats::InputKind::scroll) return false;
  for (std::string_view key : {"stream", "nodeId", "rx", "ry"})
    if (member(earlier, key) != member(later, key)) return false;
  auto edx = delta(earlier, "dx"), edy = delta(earlier, "dy"), ldx = delta(later, "dx"), ldy = delta(later, "dy");
  if (!edx || !edy || !ldx || !ldy) return false;
  const double dx = *edx + *ldx, dy = *edy + *ldy;
  if (!(std::fabs(dx) <= max_wheel_delta) || !(std::fabs(dy) <= max_wheel_delta)) return false;
  earlier["dx"] = dx;
  earlier["dy"] = dy;
  return true;
}

}  // namespace

bool merge_pointer(Value& earlier, const Value& later) {
  return merge_read(dom::formats::input_kind(earlier), earlier, dom::formats::input_kind(later), later);
}

bool merge_input(session::formats::ApplicationInput& earlier, const session::formats::ApplicationInput& later) {
  if (earlier.id != later.id) return false;
  Value command = earlier.command;
  if (!merge_pointer(command, later.command)) return false;
  earlier.command = std::move(command);
  return true;
}

bool merge_input(TaskInput& earlier, const TaskInput& later) {
  if (earlier.id != later.id) return false;
  auto* last = std::get_if<dom::formats::PageInput>(&earlier.command);
  const auto* next = std::get_if<dom::formats::PageInput>(&later.command);
  // merge_read changes nothing unless it folds.
  return last && next && merge_read(last->kind, last->command, next->kind, next->command);
}

bool fold_page_input(Value& earlier, const Value& later) { return merge_pointer(earlier, later); }

bool fold_session_entry(SessionEntry& earlier, const SessionEntry& later) {
  auto* last = std::get_if<session::formats::Command>(&earlier);
  auto* next = std::get_if<session::formats::Command>(&later);
  if (!last || !next) return false;
  auto* last_input = std::get_if<session::formats::ApplicationInput>(last);
  auto* next_input = std::get_if<session::formats::ApplicationInput>(next);
  return last_input && next_input && merge_input(*last_input, *next_input);
}

bool fold_task_entry(TaskEntry& earlier, const TaskEntry& later) {
  auto* last = std::get_if<TaskInput>(&earlier);
  auto* next = std::get_if<TaskInput>(&later);
  return last && next && merge_input(*last, *next);
}

}  // namespace bridge::pending_input
