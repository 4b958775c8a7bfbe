// A scripted desktop that can also be acted on: actions are recorded as text
// ("show 5", "restore 5", "maximise 5", "front 5") and change the windows the
// way a window manager would.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/focus.hpp"
#include "platform/tests/fake_desktop.hpp"

namespace platform_test {

struct FakeControl final : tandry_platform::DesktopControl {
  FakeDesktop d;
  std::optional<std::uint64_t> front;
  std::set<std::uint64_t> maximised_windows, fixed_size;
  std::vector<std::string> actions;
  // Like a real manager, it may act on an activation only some looks at the active window
  // later (0: at once), or never.
  int activation_looks = 0;
  bool activates = true;
  std::optional<std::uint64_t> pending_front;
  int looks = 0;

  std::pair<std::int32_t, std::int32_t> primary_screen_size() override { return d.primary_screen_size(); }
  std::vector<tandry_platform::WindowFacts> top_level_windows() override { return d.top_level_windows(); }
  std::vector<tandry_platform::MessageWindow> message_windows() override { return d.message_windows(); }
  tandry_platform::ProcessImage process_image(std::uint32_t pid) override { return d.process_image(pid); }
  std::optional<tandry_platform::WindowFacts> window(std::uint64_t h) override { return d.window(h); }
  std::uint64_t root_of(std::uint64_t h) override { return d.root_of(h); }

  std::optional<std::uint64_t> foreground() override {
    if (activates && pending_front && ++looks >= activation_looks) front = *std::exchange(pending_front, std::nullopt);
    return front;
  }
  bool maximised(std::uint64_t h) override { return maximised_windows.count(h) != 0; }
  bool can_maximise(std::uint64_t h) override { return fixed_size.count(h) == 0; }
  void show(std::uint64_t h) override {
    actions.push_back("show " + std::to_string(h));
    if (auto* w = find(h)) {
      w->visible = true;
      w->frame_bounds = w->window_rect;
    }
  }
  void restore(std::uint64_t h) override {
    actions.push_back("restore " + std::to_string(h));
    if (auto* w = find(h)) w->minimised = false;
  }
  void maximise(std::uint64_t h) override {
    actions.push_back("maximise " + std::to_string(h));
    maximised_windows.insert(h);
  }
  void bring_to_front(std::uint64_t h) override {
    actions.push_back("front " + std::to_string(h));
    if (activates && activation_looks == 0) {
      front = h;
      return;
    }
    pending_front = h;
    looks = 0;
  }

  tandry_platform::WindowFacts* find(std::uint64_t h) {
    for (auto& w : d.windows)
      if (w.handle == h) return &w;
    return nullptr;
  }
};

}  // namespace platform_test
