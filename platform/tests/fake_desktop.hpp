// A scripted desktop: windows, message windows and processes as a test sets them.
#pragma once

#include <map>

#include "platform/capture_sources.hpp"

namespace platform_test {

struct FakeDesktop final : tandry_platform::Desktop {
  std::pair<std::int32_t, std::int32_t> screen{1920, 1080};
  std::vector<tandry_platform::WindowFacts> windows;  // top of the stack first
  std::vector<tandry_platform::MessageWindow> messages;
  std::map<std::uint32_t, tandry_platform::ProcessImage> processes;

  std::pair<std::int32_t, std::int32_t> primary_screen_size() override { return screen; }
  std::vector<tandry_platform::WindowFacts> top_level_windows() override { return windows; }
  std::vector<tandry_platform::MessageWindow> message_windows() override { return messages; }
  tandry_platform::ProcessImage process_image(std::uint32_t pid) override {
    auto it = processes.find(pid);
    return it == processes.end() ? tandry_platform::ProcessImage{} : it->second;
  }

  // Inner windows: handle -> the top-level window holding it.
  std::map<std::uint64_t, std::uint64_t> inner;

  std::optional<tandry_platform::WindowFacts> window(std::uint64_t handle) override {
    for (const auto& w : windows)
      if (w.handle == handle) return w;
    if (auto it = inner.find(handle); it != inner.end()) {
      tandry_platform::WindowFacts child;
      child.handle = handle;
      child.child = true;
      return child;
    }
    return std::nullopt;
  }
  std::uint64_t root_of(std::uint64_t handle) override {
    if (auto it = inner.find(handle); it != inner.end()) return it->second;
    return window(handle) ? handle : 0;
  }

  void process(std::uint32_t pid, std::string exe) {
    processes[pid] = {"/opt/app/" + exe, exe};
  }

  // A shown application window of 800 x 600 at (10, 20).
  tandry_platform::WindowFacts& shown(std::uint64_t handle, std::string title, std::uint32_t pid,
                                      std::string cls = "AppWindow") {
    tandry_platform::WindowFacts w;
    w.handle = handle;
    w.visible = true;
    w.class_name = std::move(cls);
    w.overlapped = true;
    w.title = std::move(title);
    w.frame_bounds = w.window_rect = w.normal_position = tandry_platform::Rect{10, 20, 810, 620};
    w.pid = pid;
    windows.push_back(w);
    return windows.back();
  }

  // A hidden, unowned application window of 640 x 480.
  tandry_platform::WindowFacts& hidden(std::uint64_t handle, std::string title, std::uint32_t pid,
                                       std::string cls = "HiddenWindow") {
    auto& w = shown(handle, std::move(title), pid, std::move(cls));
    w.visible = false;
    w.frame_bounds.reset();
    w.window_rect = w.normal_position = tandry_platform::Rect{0, 0, 640, 480};
    return w;
  }
};

}  // namespace platform_test
