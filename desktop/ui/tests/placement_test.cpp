#include "desktop/ui/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using desktop::ui::place_panel;
using desktop::ui::Placement;
using desktop::ui::WorkArea;

TEST(PanelPlacement, SizesAndPositionsNextToThePoint) {
  struct Row {
    WorkArea area;
    double scale, x, y;
    Placement want;
  };
  const WorkArea hd{0, 0, 1920, 1040};
  const Row rows[] = {
      {hd, 1.0, 1800, 1060, {380, 490, 1532, 542}},  // taskbar at the bottom
      {hd, 1.0, 1800, 20, {380, 490, 1532, 8}},      // taskbar at the top
      {hd, 1.0, 100, 1060, {380, 490, 8, 542}},      // wanted left edge -90
      {hd, 1.0, 1000, 520, {380, 490, 810, 542}},    // exactly the middle: bottom
      {hd, 1.25, 1800, 1060, {475, 612, 1435, 418}},
      {hd, 1.5, 1800, 1060, {570, 735, 1338, 293}},
      {hd, 2.0, 1800, 1060, {760, 980, 1144, 44}},
      {{0, 0, 1920, 400}, 1.0, 1800, 390, {380, 384, 1532, 8}},
      {{1920, 0, 1280, 1024}, 1.0, 3000, 1000, {380, 490, 2810, 526}},  // a second monitor to the right
      {{0, 0, 10, 10}, 1.0, 5, 9, {1, 1, 8, 8}},                      // no room at all
      {hd, 1.0, NAN, NAN, {380, 490, 8, 542}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.scale << " " << r.x << "," << r.y);
    const auto got = place_panel(r.area, r.scale, r.x, r.y);
    EXPECT_EQ(got.width, r.want.width);
    EXPECT_EQ(got.height, r.want.height);
    EXPECT_EQ(got.x, r.want.x);
    EXPECT_EQ(got.y, r.want.y);
  }
}

}  // namespace
