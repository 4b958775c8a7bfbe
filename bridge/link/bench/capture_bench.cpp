// The page capture's latency and surface figures, on the end-to-end set-up (run by hand through
// run-capture-bench; CTest runs a smoke run of a few events). The probe page changes a text node
// every 50 ms; the viewer computes Date.now() minus each recorder event's timestamp, and a
// session wrapper takes the same difference where the event leaves the bridge's session for the
// DOM connection: page -> capture (recorder, DevTools, capture loop, session) and capture ->
// viewer (DOM connection, data channel, viewer page). The same text changes run again once a
// canvas and two images that never change are on the page. Each run also gives the viewport
// screenshots the capture took per second, counted in the page as pairs of surfaces() calls
// (every snapshot cycle over a page with pictures reads the view before and after its
// screenshot). Then four pictures change every 50 ms at 1280x720, and the media packets are
// timed and weighed as they leave the session.
//
//   ORVELLA_CAPTURE_BENCH_EVENTS   text changes (400)
//   ORVELLA_CAPTURE_BENCH_PACKETS  surface packets to time (100)
//   ORVELLA_CAPTURE_BENCH_CHANGE   ms between two changes of the pictures (50)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bridge/link/tests/capture_rig.hpp"

namespace {

using namespace bridge::capture_rig;
namespace session = bridge::session;
namespace application_capture = bridge::application_capture;
using bridge::link_test::ViewerChild;
using boost::asio::awaitable;
using common::json::Value;
using namespace std::chrono_literals;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::max(1, std::atoi(v));
}

double now_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// What the session wrapper measured.
struct Timings {
  bool on = false;
  std::vector<double> events;  // ms from the page's timestamp to the session's output
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> packets;  // when, bytes
};

// A recorder event's timestamp, when `out` is the application message of one.
std::optional<double> event_timestamp(const session::Outbound& out) {
  const auto* json = session::json_of(out);
  if (!json || json->value("type", "") != "application-message") return std::nullopt;
  const Value& message = (*json)["message"];
  if (!message.is_object() || message.value("type", "") != "event" || !message["event"].is_string()) return std::nullopt;
  auto event = Value::parse(message["event"].get<std::string>(), nullptr, false);
  if (event.is_discarded() || !event.contains("timestamp") || !event["timestamp"].is_number()) return std::nullopt;
  return event["timestamp"].get<double>();
}

class TimedHandle : public session::SessionHandle {
public:
  TimedHandle(std::unique_ptr<session::SessionHandle> inner, std::shared_ptr<Timings> timings)
      : inner_(std::move(inner)), timings_(std::move(timings)) {}
  bool push(session::formats::Command command) override { return inner_->push(std::move(command)); }
  bool push_input(const common::json::Uuid& stream, bridge::dom::formats::PageCommand command) override {
    return inner_->push_input(stream, std::move(command));
  }
  bool push_unreadable(session::formats::UnreadableAnswer answer) override { return inner_->push_unreadable(std::move(answer)); }
  awaitable<std::optional<session::Outbound>> next_output() override {
    auto next = inner_->next_output();
    auto out = co_await std::move(next);
    if (out && timings_->on) {
      if (auto stamp = event_timestamp(*out)) timings_->events.push_back(now_ms() - *stamp);
      if (const auto* binary = std::get_if<session::Binary>(&*out))
        timings_->packets.emplace_back(std::chrono::steady_clock::now(), binary->bytes.size());
    }
    co_return out;
  }
  awaitable<void> shutdown() override {
    auto stopping = inner_->shutdown();
    co_await std::move(stopping);
  }

private:
  std::unique_ptr<session::SessionHandle> inner_;
  std::shared_ptr<Timings> timings_;
};

class TimedStarter : public session::SessionStarter {
public:
  TimedStarter(std::shared_ptr<session::SessionStarter> inner, std::shared_ptr<Timings> timings)
      : inner_(std::move(inner)), timings_(std::move(timings)) {}
  std::unique_ptr<session::SessionHandle> spawn_session(const session::Catalog& catalog, const fs::path& data_dir,
                                                        const std::string& stun_url) override {
    return std::make_unique<TimedHandle>(inner_->spawn_session(catalog, data_dir, stun_url), timings_);
  }

private:
  std::shared_ptr<session::SessionStarter> inner_;
  std::shared_ptr<Timings> timings_;
};

struct Summary {
  std::size_t n = 0;
  double median = 0, p95 = 0, max = 0;
};
Summary summarise(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  s.median = at(0.5);
  s.p95 = at(0.95);
  s.max = v.back();
  return s;
}
void print(const char* what, const Summary& s, const char* unit = "ms") {
  std::printf("  %-26s n=%-4zu median %8.1f %s   p95 %8.1f %s   max %8.1f %s\n", what, s.n, s.median, unit, s.p95, unit,
              s.max, unit);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

class CaptureBench : public CaptureRig {};

TEST_F(CaptureBench, EventLatencyAndSurfaceCycles) {
  const int events = setting("ORVELLA_CAPTURE_BENCH_EVENTS", 400);
  const int packets = setting("ORVELLA_CAPTURE_BENCH_PACKETS", 100);
  const int change = setting("ORVELLA_CAPTURE_BENCH_CHANGE", 50);
  start_application();
  if (HasFatalFailure()) return;
  auto timings = std::make_shared<Timings>();
  wrap_ = [timings](std::shared_ptr<session::SessionStarter> inner) -> std::shared_ptr<session::SessionStarter> {
    return std::make_shared<TimedStarter>(std::move(inner), timings);
  };
  ViewerChild viewer(io_);
  ASSERT_TRUE(viewer.start(DOM_VIEWER_DIR "/viewer.mjs"));
  start_agent(std::make_shared<application_capture::CaptureSettings>());
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(60s));
  test_support::run(io_, [&]() -> awaitable<void> {
    CO_ASSERT(co_await open_dom(viewer));
    CO_ASSERT(co_await viewer.find("message", application_message("application-ready"), limit));
    CO_ASSERT(co_await viewer.find("message", application_message("event", [](const Value& m) {
      return recorder_event(m, 2);
    }), limit));
    // Let the attach's own traffic (stylesheets, the first surfaces, the canvas offer) pass.
    co_await async::sleep(2s);

    // The connection ends after 30 s without a word from the viewer: while the runs wait, the
    // viewer pings as the workspace's viewer does.
    auto last_ping = std::chrono::steady_clock::now();
    const auto keep_alive = [&] {
      if (std::chrono::steady_clock::now() - last_ping < 5s) return;
      viewer.send({{"type", "send"}, {"value", {{"type", "ping"}}}});
      last_ping = std::chrono::steady_clock::now();
    };

    // Counts the capture's surfaces() calls in the page (the video source reads the view by
    // itself, not through the bridge).
    const std::string count_views =
        "(() => { const b = window.__ovBridge; if (!b.counted) { const read = b.surfaces; window.views = 0;"
        " b.surfaces = function () { window.views++; return read.apply(this, arguments); }; b.counted = true; }"
        " return window.views; })()";
    CO_ASSERT((co_await attach_rig::look(page_address_, count_views)).is_number());

    // Text changes: the latency of each recorder event, and the screenshots taken meanwhile.
    auto text_run = [&](const char* what) -> awaitable<bool> {
      viewer.send({{"type", "quiet"}, {"on", true}});
      viewer.send({{"type", "latency"}, {"on", true}});
      timings->events.clear();
      timings->on = true;
      const Value views_before = co_await attach_rig::look(page_address_, "window.views");
      const auto started = std::chrono::steady_clock::now();
      const std::string start = "window.ticks(" + std::to_string(events) + ", 50), true";
      (void)co_await attach_rig::look(page_address_, start);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(events * 50) + limit;
      while (timings->events.size() < static_cast<std::size_t>(events) && std::chrono::steady_clock::now() < deadline) {
        keep_alive();
        co_await async::sleep(100ms);
      }
      const Value views_after = co_await attach_rig::look(page_address_, "window.views");
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      co_await async::sleep(500ms);  // the last events' way to the viewer
      const std::size_t asked = viewer.messages.size();
      viewer.send({{"type", "latency-report"}});
      auto report = co_await viewer.find("latency", {}, 10s, asked);
      if (!report) {
        ADD_FAILURE() << "no latency report";
        co_return false;
      }
      std::vector<double> total = (*report)["samples"].get<std::vector<double>>();
      const std::vector<double> bridge_side = timings->events;
      timings->on = false;

      std::printf("\npage capture latency, %d text changes every 50 ms, %s (load average %s)\n", events, what,
                  load_average().c_str());
      print("page -> viewer", summarise(total));
      print("page -> capture (session)", summarise(bridge_side));
      if (total.size() == bridge_side.size()) {
        std::vector<double> rest(total.size());
        for (std::size_t i = 0; i < total.size(); ++i) rest[i] = total[i] - bridge_side[i];
        print("capture -> viewer", summarise(rest));
      } else {
        std::printf("  (the viewer saw %zu events, the session sent %zu: no per-event split)\n", total.size(),
                    bridge_side.size());
      }
      const double shots = (views_after.get<double>() - views_before.get<double>()) / 2;
      std::printf("  screenshots %.0f over %.1f s: %.1f a second\n", shots, seconds, seconds > 0 ? shots / seconds : 0.0);
      EXPECT_GE(total.size(), static_cast<std::size_t>(events)) << "events lost on the way";
      viewer.send({{"type", "latency"}, {"on", false}});
      co_return true;
    };
    auto first_run = text_run("beside the page's picture and its video canvas");
    CO_ASSERT(co_await std::move(first_run));

    // The same beside a canvas and two images that never change.
    (void)co_await attach_rig::look(page_address_, "window.stills(), true");
    co_await async::sleep(1s);
    auto still_run = text_run("beside still pictures (a canvas, two images)");
    CO_ASSERT(co_await std::move(still_run));

    // Surfaces: four changing pictures.
    const std::string pictures = "window.pictures(4, " + std::to_string(change) + "), true";
    (void)co_await attach_rig::look(page_address_, pictures);
    co_await async::sleep(1s);
    const Value views_before = co_await attach_rig::look(page_address_, "window.views");
    timings->packets.clear();
    timings->on = true;
    const auto surfaces_deadline = std::chrono::steady_clock::now() + limit;
    while (timings->packets.size() < static_cast<std::size_t>(packets) + 1 &&
           std::chrono::steady_clock::now() < surfaces_deadline) {
      keep_alive();
      co_await async::sleep(100ms);
    }
    timings->on = false;
    const Value views_after = co_await attach_rig::look(page_address_, "window.views");
    const auto taken = timings->packets;
    CO_ASSERT(taken.size() >= 2);
    std::vector<double> cycles, bytes;
    for (std::size_t i = 1; i < taken.size(); ++i) {
      cycles.push_back(std::chrono::duration<double, std::milli>(taken[i].first - taken[i - 1].first).count());
      bytes.push_back(static_cast<double>(taken[i].second) / 1024.0);
    }
    const double seconds = std::chrono::duration<double>(taken.back().first - taken.front().first).count();
    const double sum = std::accumulate(bytes.begin(), bytes.end(), 0.0);
    std::printf("surfaces, 4 pictures of 240x180 changing every %d ms at 1280x720 (load average %s)\n", change,
                load_average().c_str());
    print("cycle (packet to packet)", summarise(cycles));
    print("packet size", summarise(bytes), "KiB");
    std::printf("  throughput %.1f KiB/s over %.1f s\n", seconds > 0 ? sum / seconds : 0.0, seconds);
    // Every packet took one screenshot; more screenshots than packets are cycles that sent
    // nothing (the view moved under the screenshot, or nothing had changed).
    const double shots = (views_after.get<double>() - views_before.get<double>()) / 2;
    std::printf("  screenshots %.0f for %zu packets\n", shots, taken.size());
    std::printf("\n");
  }, std::chrono::seconds(120) + 2 * std::chrono::milliseconds(events * 50) + 3 * limit);
  // What the viewer was told that is not an event (a paused snapshot step says so), also when a
  // run above failed.
  for (const auto& line : viewer.messages) {
    const Value* m = inner(line);
    if (!m || !m->is_object()) continue;
    const std::string type = m->value("type", "");
    if (type == "error" || type == "state") std::printf("  viewer told: %s\n", m->dump().c_str());
  }
}

}  // namespace
