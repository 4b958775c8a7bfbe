#include "bridge/workspace/capture/pending_input.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "bridge/formats/members.hpp"

namespace bridge::pending_input {

namespace {

using dom::formats::InputKind;
using members::member;

std::optional<double> delta(const Value& value, std::string_view name) {
  const Value& d = member(value, name);
  if (!d.is_number()) return std::nullopt;
  const double v = d.get<double>();
  if (!std::isfinite(v) || std::fabs(v) > max_wheel_delta) return std::nullopt;
  return v;
}

}  // namespace

bool fold_input(dom::formats::PageInput& earlier, const dom::formats::PageInput& later) {
  if (earlier.kind != later.kind) return false;
  const Value& last = earlier.command;
  const Value& next = later.command;
  if (later.kind == InputKind::hover && member(last, "stream") == member(next, "stream")) {
    earlier = later;
    return true;
  }
  if (later.kind != InputKind::scroll) return false;
  for (std::string_view key : {"stream", "nodeId", "rx", "ry"})
    if (member(last, key) != member(next, key)) return false;
  auto edx = delta(last, "dx"), edy = delta(last, "dy"), ldx = delta(next, "dx"), ldy = delta(next, "dy");
  if (!edx || !edy || !ldx || !ldy) return false;
  const double dx = *edx + *ldx, dy = *edy + *ldy;
  if (!(std::fabs(dx) <= max_wheel_delta) || !(std::fabs(dy) <= max_wheel_delta)) return false;
  earlier.command["dx"] = dx;
  earlier.command["dy"] = dy;
  if (earlier.input.ok()) {
    if (auto* scroll = std::get_if<dom::formats::ScrollInput>(&*earlier.input)) {
      scroll->dx = dx;
      scroll->dy = dy;
    }
  }
  return true;
}

bool fold_command(dom::formats::PageCommand& earlier, const dom::formats::PageCommand& later) {
  auto* last = std::get_if<dom::formats::PageInput>(&earlier);
  const auto* next = std::get_if<dom::formats::PageInput>(&later);
  return last && next && fold_input(*last, *next);
}

bool fold_capture_entry(CaptureEntry& earlier, const CaptureEntry& later) {
  auto* last = std::get_if<dom::formats::PageCommand>(&earlier);
  const auto* next = std::get_if<dom::formats::PageCommand>(&later);
  return last && next && fold_command(*last, *next);
}

}  // namespace bridge::pending_input
