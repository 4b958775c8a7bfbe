// Where the panel opens next to a point: sized for the monitor under the point
// (380 x 490 logical pixels unless the work area is smaller) and kept inside its
// work area with an 8-pixel margin; it hangs from the top when the point is in
// the upper half, else it stands on the bottom.
#pragma once

#include <cstdint>

namespace desktop::ui {

inline constexpr int kPanelWidth = 380;
inline constexpr int kPanelHeight = 490;
inline constexpr int kPanelMargin = 8;
inline constexpr int kHideDelayMs = 120;

struct WorkArea {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct Placement {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// `x`, `y`: physical screen coordinates; `scale`: the monitor's scale factor.
Placement place_panel(const WorkArea& area, double scale, double x, double y);

}  // namespace desktop::ui
