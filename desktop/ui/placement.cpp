#include "desktop/ui/placement.hpp"

#include <cmath>
#include <limits>

namespace desktop::ui {

namespace {

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t side(std::uint32_t room, std::int64_t margin, double logical, double scale) {
  std::int64_t v = static_cast<std::int64_t>(room) - 2 * margin;
  if (v < 1) v = 1;
  const std::uint32_t most = to_u32(logical * scale);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, most));
}

}  // namespace

Placement place_panel(const WorkArea& area, double scale, double x, double y) {
  const std::int64_t m = to_i32(std::round(kPanelMargin * scale));
  Placement p;
  p.width = side(area.width, m, kPanelWidth, scale);
  p.height = side(area.height, m, kPanelHeight, scale);

  const std::int64_t left = area.x + m;
  std::int64_t right = static_cast<std::int64_t>(area.x) + area.width - m - p.width;
  if (right < left) right = left;
  const std::int64_t wanted = static_cast<std::int64_t>(to_i32(x)) - p.width / 2;
  const std::int64_t px = wanted < left ? left : (wanted < right ? wanted : right);

  const std::int64_t top = area.y + m;
  std::int64_t bottom = static_cast<std::int64_t>(area.y) + area.height - m - p.height;
  if (bottom < top) bottom = top;
  const std::int64_t py = area.y + area.height * 0.5 > y ? top : bottom;

  p.x = static_cast<std::int32_t>(px);
  p.y = static_cast<std::int32_t>(py);
  return p;
}

}  // namespace desktop::ui
