// A recording capture backend: scripted session pictures and a fallback picture.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "media/frame_capture.hpp"

namespace media_test {

using media::Rect;
using media::SessionRead;
using media::VideoTarget;

inline std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r, std::uint8_t a = 255) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    out[i + 3] = a;
  }
  return out;
}


struct FakeSession final : media::CaptureSession {
  struct Script {
    std::deque<std::optional<std::vector<std::uint8_t>>> frames;  // none: an error
    std::uint32_t width = 64, height = 64;
    int redraws = 0, reads = 0, closed = 0;
    std::optional<Rect> placement;
  };
  explicit FakeSession(std::shared_ptr<Script> s) : script(std::move(s)) {}
  common::Result<SessionRead> read(std::chrono::milliseconds, std::span<const std::uint8_t>& out,
                                   std::uint32_t& w, std::uint32_t& h) override {
    ++script->reads;
    if (script->frames.empty()) return SessionRead::Unchanged;
    auto next = std::move(script->frames.front());
    script->frames.pop_front();
    if (!next) return common::Error("the first frame is late");
    current = std::move(*next);
    out = current;
    w = script->width;
    h = script->height;
    return SessionRead::NewFrame;
  }
  void request_redraw() override { ++script->redraws; }
  std::optional<Rect> placement() const override { return script->placement; }
  ~FakeSession() override { ++script->closed; }
  std::shared_ptr<Script> script;
  std::vector<std::uint8_t> current;
};

struct FakeBackend final : media::CaptureBackend {
  std::shared_ptr<FakeSession::Script> script = std::make_shared<FakeSession::Script>();
  int starts = 0, fallbacks = 0;
  bool start_fails = false;
  std::vector<std::uint8_t> fallback_picture = solid(64, 64, 9, 9, 9);
  std::vector<media::PopupWindow> popup_list;
  std::vector<std::uint8_t> popup_picture;

  common::Result<std::unique_ptr<media::CaptureSession>> start_session(const VideoTarget&) override {
    ++starts;
    if (start_fails) return common::Error("no composite");
    return std::unique_ptr<media::CaptureSession>(std::make_unique<FakeSession>(script));
  }
  common::Result<void> fallback_capture(const VideoTarget&, std::vector<std::uint8_t>& out,
                                        std::uint32_t& w, std::uint32_t& h, Rect& where) override {
    ++fallbacks;
    out = fallback_picture;
    w = h = 64;
    where = {0, 0, 64, 64};
    return {};
  }
  // Pop-up sessions by pop-up id (each scripted like the target's); ids in
  // `popup_start_fails` cannot start one.
  std::map<std::uint64_t, std::shared_ptr<FakeSession::Script>> popup_scripts;
  std::vector<std::uint64_t> popup_start_fails;
  int popup_starts = 0, popup_reads = 0;
  common::Result<std::unique_ptr<media::CaptureSession>> start_popup_session(const VideoTarget&,
                                                                             const media::PopupWindow& p) override {
    ++popup_starts;
    if (std::find(popup_start_fails.begin(), popup_start_fails.end(), p.id) != popup_start_fails.end())
      return common::Error("no composite for the pop-up");
    auto& s = popup_scripts[p.id];
    if (!s) s = std::make_shared<FakeSession::Script>();
    return std::unique_ptr<media::CaptureSession>(std::make_unique<FakeSession>(s));
  }
  std::vector<std::uint64_t> prepared;  // windows made ready for capture, one entry per call
  void prepare_window(const VideoTarget& t) override { prepared.push_back(t.window); }
  std::optional<Rect> owner_rect(const VideoTarget&) override { return Rect{0, 0, 64, 64}; }
  std::vector<media::PopupWindow> popups(const VideoTarget&, const Rect&) override { return popup_list; }
  common::Result<void> read_popup(const media::PopupWindow&, std::vector<std::uint8_t>& out) override {
    ++popup_reads;
    out = popup_picture;
    return {};
  }
};


}  // namespace media_test
