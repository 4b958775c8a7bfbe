#include "bridge/workspace/capture/pending_input.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::pending_input {

namespace {

using members::member;

bool has_type(const Value& value, std::string_view type) {
  const Value& t = member(value, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

std::optional<double> delta(const Value& value, std::string_view name) {
  const Value& d = member(value, name);
  if (!d.is_number()) return std::nullopt;
  const double v = d.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > max_wheel_delta) return std::nullopt;
  return v;
}

}  // namespace

bool merge_pointer(Value& earlier, const Value& later) {
  if (has_type(later, "hover") && has_type(earlier, "hover") && member(earlier, "stream") == member(later, "stream")) {
    earlier = later;
    return true;
  }
  if (!has_type(earlier, "scroll") || !has_type(later, "scroll")) return false;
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

bool merge_input(session::ApplicationInput& earlier, const session::ApplicationInput& later) {
  if (earlier.id != later.id) return false;
  Value command = earlier.command;
  if (!merge_pointer(command, later.command)) return false;
  earlier.command = std::move(command);
  return true;
}

bool fold_page_input(Value& earlier, const Value& later) { return merge_pointer(earlier, later); }

bool fold_session_entry(SessionEntry& earlier, const SessionEntry& later) {
  auto* last = std::get_if<session::Command>(&earlier);
  auto* next = std::get_if<session::Command>(&later);
  if (!last || !next) return false;
  auto* last_input = std::get_if<session::ApplicationInput>(last);
  auto* next_input = std::get_if<session::ApplicationInput>(next);
  return last_input && next_input && merge_input(*last_input, *next_input);
}

bool fold_task_entry(TaskEntry& earlier, const TaskEntry& later) {
  auto* last = std::get_if<session::ApplicationInput>(&earlier);
  auto* next = std::get_if<session::ApplicationInput>(&later);
  return last && next && merge_input(*last, *next);
}

}  // namespace bridge::pending_input
