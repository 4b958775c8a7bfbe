#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "platform/host_platform.hpp"
#include "platform/recording_input.hpp"
#include "platform/tests/fake_control.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace {

using namespace tandry_platform;
using namespace std::chrono_literals;
using platform_test::FakeControl;
using testing::ElementsAre;

// Hands every caller the one scripted desktop, counting the descriptions of each window.
struct SharedControl final : DesktopControl {
  SharedControl(FakeControl& c, std::map<std::uint64_t, int>& described) : c(c), described(described) {}
  FakeControl& c;
  std::map<std::uint64_t, int>& described;
  std::pair<std::int32_t, std::int32_t> primary_screen_size() override { return c.primary_screen_size(); }
  std::vector<WindowFacts> top_level_windows() override { return c.top_level_windows(); }
  std::vector<MessageWindow> message_windows() override { return c.message_windows(); }
  ProcessImage process_image(std::uint32_t pid) override { return c.process_image(pid); }
  std::optional<WindowFacts> window(std::uint64_t h) override {
    ++described[h];
    return c.window(h);
  }
  std::uint64_t root_of(std::uint64_t h) override { return c.root_of(h); }
  std::optional<std::uint64_t> foreground() override { return c.foreground(); }
  bool maximised(std::uint64_t h) override { return c.maximised(h); }
  bool can_maximise(std::uint64_t h) override { return c.can_maximise(h); }
  void show(std::uint64_t h) override { c.show(h); }
  void restore(std::uint64_t h) override { c.restore(h); }
  void maximise(std::uint64_t h) override { c.maximise(h); }
  void bring_to_front(std::uint64_t h) override { c.bring_to_front(h); }
};

// Records into a list the test keeps, and the name of the thread that injected.
struct SharedRecording final : InputBackend {
  RecordingInput& r;
  std::string& thread;
  SharedRecording(RecordingInput& r, std::string& thread) : r(r), thread(thread) {}
  void key(std::uint16_t vk, bool ext, bool up) override { r.key(vk, ext, up); }
  void unicode_unit(char16_t u) override { r.unicode_unit(u); }
  void button(MouseButton b, bool up) override {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread = name;
    r.button(b, up);
  }
  void wheel(std::int32_t d, bool h) override { r.wheel(d, h); }
  void set_cursor(std::int32_t x, std::int32_t y) override { r.set_cursor(x, y); }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return r.cursor(); }
  void pause(std::chrono::milliseconds d) override { r.pause(d); }
};

struct Platform : testing::Test {
  boost::asio::io_context io;
  boost::asio::thread_pool workers{2};
  FakeControl control;
  RecordingInput rec;
  std::string thread;
  std::shared_ptr<InputState> state = std::make_shared<InputState>();
  std::map<std::uint64_t, int> described;

  PlatformBackends backends() {
    PlatformBackends b;
    b.input = [this] { return std::make_unique<SharedRecording>(rec, thread); };
    b.desktop = [this] { return std::make_unique<SharedControl>(control, described); };
    b.pause = [](std::chrono::milliseconds) {};
    return b;
  }

  InjectOutcome inject(HostPlatform& p, std::optional<CaptureTarget> t, InputEvent e) {
    std::optional<common::Result<InjectOutcome>> out;
    test_support::run(io, [&]() -> common::async::awaitable<void> {
      out.emplace(co_await p.handle_input(std::move(t), std::move(e)));
    }());
    return out && out->ok() ? **out : InjectOutcome{.blocked = true};
  }
};

TEST_F(Platform, FocusesMeasuresAndInjectsOnTheInputThread) {
  control.d.shown(5, "Editor", 1);
  HostPlatform p(state, backends(), workers.get_executor());
  CaptureTarget target;
  for (auto& s : list_app_windows(control)) target = s;
  control.front = 9;
  inject(p, target, {.type = InputType::leftClick, .x = 500, .y = 500});
  EXPECT_THAT(control.actions, ElementsAre("maximise 5", "front 5"));
  EXPECT_THAT(rec.take(), ElementsAre("move 410 320", "left down", "left up"));
  EXPECT_EQ(thread, "tandry-input");

  control.actions.clear();
  control.front = 9;
  inject(p, target, {.type = InputType::resumeInput});
  EXPECT_THAT(control.actions, ElementsAre("front 5"));  // already maximised
  EXPECT_THAT(rec.take(), ElementsAre());

  inject(p, std::nullopt, {.type = InputType::leftClick, .x = 500, .y = 500});  // no target: the default rectangle
  EXPECT_THAT(rec.take(), ElementsAre("move 960 540", "left down", "left up"));

  control.front = 9;  // another window in front: the replace is refused
  EXPECT_TRUE(inject(p, target, {.type = InputType::keyboardReplace, .text = "x"}).blocked);
  EXPECT_THAT(rec.take(), ElementsAre());
}

// However many steps of one event ask about the target window (focus, rectangle, whether
// it is in front or a terminal), it is described once; only a focus step that moved it
// has it described again. The outcome carries the rectangle the event was placed in.
TEST_F(Platform, OneDescriptionOfTheTargetPerEvent) {
  control.d.shown(5, "Editor", 1);
  HostPlatform p(state, backends(), workers.get_executor());
  CaptureTarget target;
  for (auto& s : list_app_windows(control)) target = s;
  struct Case {
    const char* name;
    InputEvent event;
    std::uint64_t front;
    int descriptions;
  };
  const Case cases[] = {
      {"click in front", {.type = InputType::leftClick, .x = 500, .y = 500}, 5, 1},
      {"replace in front", {.type = InputType::keyboardReplace, .text = "x"}, 5, 1},
      {"move", {.type = InputType::mouseMove, .x = 1, .y = 1}, 9, 1},
      {"replace behind another window", {.type = InputType::keyboardReplace, .text = "x"}, 9, 1},
      {"resume", {.type = InputType::resumeInput}, 9, 1},
      {"click that brings it forward", {.type = InputType::leftClick, .x = 500, .y = 500}, 9, 2},
  };
  for (const auto& c : cases) {
    control.front = c.front;
    described.clear();
    const auto outcome = inject(p, target, c.event);
    EXPECT_EQ(described[5], c.descriptions) << c.name;
    if (c.event.type != InputType::resumeInput) {
      EXPECT_EQ(outcome.rect, (WindowBounds{10, 20, 800, 600})) << c.name;
    }
  }
  EXPECT_EQ(inject(p, std::nullopt, {.type = InputType::leftClick, .x = 500, .y = 500}).rect, std::nullopt);
}

// The window manager acts on an activation a while after it is asked: the click that
// brought its window forward goes out once that window is in front, not before.
TEST_F(Platform, AClickThatBringsItsWindowForwardWaitsUntilItIsInFront) {
  // Notes which window was in front when each button went down.
  struct FrontAtPress final : InputBackend {
    FakeControl& c;
    std::vector<std::uint64_t>& fronts;
    FrontAtPress(FakeControl& c, std::vector<std::uint64_t>& fronts) : c(c), fronts(fronts) {}
    void key(std::uint16_t, bool, bool) override {}
    void unicode_unit(char16_t) override {}
    void button(MouseButton, bool up) override {
      if (!up) fronts.push_back(c.front.value_or(0));
    }
    void wheel(std::int32_t, bool) override {}
    void set_cursor(std::int32_t, std::int32_t) override {}
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return std::nullopt; }
    void pause(std::chrono::milliseconds) override {}
  };
  control.d.shown(5, "Editor", 1);
  control.activation_looks = 3;  // the manager acts on the third look after the request
  std::vector<std::uint64_t> fronts;
  auto b = backends();
  b.input = [this, &fronts] { return std::make_unique<FrontAtPress>(control, fronts); };
  HostPlatform p(state, std::move(b), workers.get_executor());
  CaptureTarget target;
  for (auto& s : list_app_windows(control)) target = s;
  control.front = 9;
  const auto outcome = inject(p, target, {.type = InputType::leftClick, .x = 500, .y = 500});
  EXPECT_FALSE(outcome.blocked);
  EXPECT_THAT(control.actions, ElementsAre("maximise 5", "front 5"));
  EXPECT_THAT(fronts, ElementsAre(5u));

  // A manager that never activates it holds the click back for a bounded time only.
  fronts.clear();
  control.front = 9;
  control.activates = false;
  const auto start = std::chrono::steady_clock::now();
  inject(p, target, {.type = InputType::leftClick, .x = 500, .y = 500});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + test_support::scaled(1500ms));
  EXPECT_THAT(fronts, ElementsAre(9u));
}

TEST_F(Platform, ReleaseBeforeExitNeverWaitsPastItsLimit) {
  std::promise<void> answer;
  std::atomic<bool> ended{false};
  {
    auto b = backends();
    // A desktop that does not answer until the test lets it.
    b.input = [answered = answer.get_future().share(), &ended]() -> std::unique_ptr<InputBackend> {
      answered.wait();
      ended = true;
      return nullptr;
    };
    HostPlatform p(state, std::move(b), workers.get_executor());
    const auto limit = 50ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.release_all_blocking(limit));
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + test_support::scaled(1450ms));
    // A second call waits for the release still running rather than starting one.
    EXPECT_FALSE(p.release_all_blocking(1ms));
    answer.set_value();
  }
  // The platform's end joined the release's thread.
  EXPECT_TRUE(ended.load());

  HostPlatform q(state, backends(), workers.get_executor());
  state->held_keys.insert(65);
  state->left_button_held = true;
  EXPECT_TRUE(q.release_all_blocking(2s));
  EXPECT_THAT(rec.take(), ElementsAre("up 65", "left up"));
}

}  // namespace
