// The operation loop without a page: the observer merge as a table, the
// answers to viewer commands and operations, a stale or closed observer, and
// the capture handle's outputs from start to Closed.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "bridge/workspace/capture/dispatch.hpp"
#include "bridge/workspace/capture/loop.hpp"
#include "bridge/workspace/capture/task.hpp"
#include "bridge/workspace/capture/tests/entries.hpp"
#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/async/watch.hpp"
#include "common/json/json.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

// Its own namespace: the file shares its unit with the rest of the program.
namespace loop_cases {
namespace {

namespace asio = boost::asio;
namespace capture = bridge::application_capture;
namespace async = common::async;
namespace wo = bridge::window_observer;
using asio::awaitable;
using bridge::applications::TabEntry;
using bridge::applications::WindowMapping;
using common::json::Value;
using namespace std::chrono_literals;

TabEntry tab(std::string id, std::string title = "") {
  return TabEntry{id, title.empty() ? "title " + id : title, "ws://127.0.0.1:9222/devtools/page/" + id, {}};
}

std::vector<std::string> ids(const std::vector<TabEntry>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

WindowMapping mapping(std::vector<TabEntry> tabs, std::vector<std::string> targets,
                      std::map<std::string, std::string> openers = {}) {
  return WindowMapping{std::move(tabs), std::move(targets), std::move(openers)};
}

TEST(capture_merge, ObserverUpdates) {
  struct Case {
    const char* name;
    std::vector<TabEntry> tabs;
    std::set<std::string> opened;
    std::string selected;
    bool attached;
    wo::ObserverUpdate update;
    // expected
    std::vector<std::string> tabs_after;
    std::set<std::string> opened_after;
    bool dropped;
    std::optional<std::string> attach;
    bool detach;
  };
  const std::uint64_t g = 7;
  const Case cases[] = {
      {"stale generation changes nothing", {tab("A")}, {}, "A", true,
       wo::ObserverUpdate{mapping({tab("B")}, {"B"}), std::nullopt, g - 1}, {"A"}, {}, true, std::nullopt, false},
      {"first update after an empty list attaches the first tab", {}, {}, "", false,
       wo::ObserverUpdate{mapping({tab("A"), tab("B")}, {"A", "B"}), std::nullopt, g}, {"A", "B"}, {}, false, "A",
       false},
      {"a new application tab is attached while another shows", {tab("A")}, {}, "A", true,
       wo::ObserverUpdate{mapping({tab("A"), tab("B")}, {"A", "B"}), std::nullopt, g}, {"A", "B"}, {}, false, "B",
       false},
      {"the shown tab still listed: nothing to attach", {tab("A"), tab("B")}, {}, "B", true,
       wo::ObserverUpdate{mapping({tab("A"), tab("B")}, {"A", "B"}), std::nullopt, g}, {"A", "B"}, {}, false,
       std::nullopt, false},
      {"no page: the selected tab again", {tab("A"), tab("B")}, {}, "B", false,
       wo::ObserverUpdate{mapping({tab("A"), tab("B")}, {"A", "B"}), std::nullopt, g}, {"A", "B"}, {}, false, "B",
       false},
      {"the selected tab lost, another left: the first", {tab("A"), tab("B")}, {}, "B", true,
       wo::ObserverUpdate{mapping({tab("A")}, {"A"}), std::nullopt, g}, {"A"}, {}, false, "A", false},
      {"the selected tab lost, none left: detach", {tab("A")}, {}, "A", true,
       wo::ObserverUpdate{mapping({}, {}), std::nullopt, g}, {}, {}, false, std::nullopt, true},
      {"an unshown target stays listed, a vanished one goes", {tab("A"), tab("B")}, {}, "A", true,
       wo::ObserverUpdate{mapping({}, {"A"}), std::nullopt, g}, {"A"}, {}, false, std::nullopt, false},
      {"replaced in place, browser tabs kept ahead", {tab("W"), tab("A", "old")}, {"W"}, "A", true,
       wo::ObserverUpdate{mapping({tab("A", "new")}, {"A"}), std::nullopt, g}, {"W", "A"}, {"W"}, false,
       std::nullopt, false},
      {"the opener chain joins the opened set (children listed before parents)",
       {tab("C")}, {"C"}, "C", true,
       wo::ObserverUpdate{std::nullopt, mapping({tab("C"), tab("B"), tab("A"), tab("X")}, {"C", "B", "A", "X"},
                                                 {{"A", "B"}, {"B", "C"}, {"X", "Y"}}),
                          g},
       {"C", "B", "A"}, {"A", "B", "C"}, false, "B", false},
      {"a closed browser tab leaves list and set", {tab("A"), tab("C")}, {"C"}, "C", true,
       wo::ObserverUpdate{std::nullopt, mapping({}, {"Z"}), g}, {"A"}, {}, false, "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tabs = c.tabs;
    auto opened = c.opened;
    auto outcome = capture::merge_update(tabs, opened, c.selected, c.attached, g, c.update);
    EXPECT_EQ(ids(tabs), c.tabs_after);
    EXPECT_EQ(opened, c.opened_after);
    EXPECT_EQ(outcome.dropped, c.dropped);
    EXPECT_EQ(outcome.attach, c.attach);
    EXPECT_EQ(outcome.detach, c.detach);
  }
  // A replaced entry takes the reported values.
  std::vector<TabEntry> tabs{tab("A", "old")};
  std::set<std::string> opened;
  (void)capture::merge_update(tabs, opened, "A", true, g,
                              wo::ObserverUpdate{mapping({tab("A", "new")}, {"A"}), std::nullopt, g});
  EXPECT_EQ(tabs.at(0).title, "new");
}

// A loop over a context with no page, with the observer's queue and the
// viewer's ends in the test's hands.
struct LoopRig {
  asio::io_context io;
  std::shared_ptr<capture::CaptureSettings> settings = std::make_shared<capture::CaptureSettings>();
  std::optional<async::BoundedSender<wo::ObserverUpdate>> updates;
  std::unique_ptr<capture::CaptureContext> context;
  bridge::pending_input::PendingInput input;
  async::Bounded<capture::CaptureMessage> viewer = async::bounded_channel<capture::CaptureMessage>(capture::message_capacity);
  async::Bounded<capture::Packet> media = async::bounded_channel<capture::Packet>(capture::binary_capacity);
  async::JoinHandle<common::Result<void>> loop;

  LoopRig() {
    settings->send_limit = 200ms;
    auto watched = async::watch<wo::WatchedState>(std::nullopt);
    auto queue = async::bounded_channel<wo::ObserverUpdate>(1);
    updates.emplace(std::move(queue.sender));
    wo::WindowObserver observer{std::move(watched.sender), std::move(queue.receiver), {}};
    context = std::make_unique<capture::CaptureContext>(bridge::applications::formats::CatalogEntry{.id = "app"},
                                                        "/tmp/capture", "", std::move(observer), settings);
  }
  void start() {
    loop = async::spawn(io.get_executor(), capture::operation_loop(*context, input, viewer.sender, media.sender));
  }
  ~LoopRig() {
    loop.abort();
    test_support::run(io, [this]() -> awaitable<void> { (void)co_await loop.join(); });
  }

  // The next viewer message, or null after `limit`.
  awaitable<Value> next(std::chrono::milliseconds limit = 5000ms) {
    auto got = co_await async::with_timeout(test_support::scaled(limit), viewer.receiver.recv());
    if (!got || !*got) co_return Value();
    co_return capture_entries::json(std::move(**got));
  }
};

bridge::pending_input::CaptureEntry operation(std::string_view id, Value command) {
  return capture_entries::capture_entry(
      Value{{"type", "operation"}, {"id", std::string(id)}, {"command", std::move(command)}});
}

inline constexpr std::string_view op_id = "0b7d5c1e-2f3a-4b5c-9d6e-7f8091a2b3c4";

TEST(capture_loop, AnswersCommandsWithoutAPage) {
  LoopRig rig;
  rig.start();
  test_support::run(rig.io, [&]() -> awaitable<void> {
    // "Key" is no input type (types are case-sensitive): an unknown page
    // selection, answered with the parse error, and not a tab command.
    EXPECT_TRUE(rig.input.push(operation(op_id, Value{{"type", "Key"}})));
    Value result = co_await rig.next();
    EXPECT_EQ(result.value("type", std::string()), "operation-result");
    EXPECT_EQ(result.value("id", std::string()), op_id);
    EXPECT_EQ(result.value("ok", true), false);
    EXPECT_NE(result.value("message", std::string()).find("Key"), std::string::npos) << result;
    {
      Value got = co_await rig.next();
      EXPECT_EQ(got, (Value{{"type", "error"}, {"message", std::string(capture::command_failed_text)}}));
    }

    // A tab command that fails reports its own text, then the tabs and the idle state.
    EXPECT_TRUE(rig.input.push(operation(op_id, Value{{"type", "select"}, {"id", "nope"}})));
    result = co_await rig.next();
    EXPECT_EQ(result.value("ok", true), false);
    const std::string text = result.value("message", std::string());
    EXPECT_FALSE(text.empty());
    Value tabs = co_await rig.next();
    EXPECT_EQ(common::json::write(tabs), R"({"active":"","tabs":[],"type":"tabs"})");
    Value state = co_await rig.next();
    EXPECT_EQ(state, (Value{{"type", "state"}, {"state", "idle"}, {"message", text}}));

    // Page input with no page: its own answer, then the generic error.
    EXPECT_TRUE(rig.input.push(operation(op_id, Value{{"type", "key"}, {"key", "nonsense"}})));
    result = co_await rig.next();
    EXPECT_EQ(result.value("message", std::string()), std::string(capture::not_connected));
    {
      Value got = co_await rig.next();
      EXPECT_EQ(got, (Value{{"type", "error"}, {"message", std::string(capture::command_failed_text)}}));
    }

    // A bare command gets no operation-result.
    EXPECT_TRUE(rig.input.push(capture_entries::capture_entry(Value{{"type", "respond-dialog"}})));
    {
      Value got = co_await rig.next();
      EXPECT_EQ(got, (Value{{"type", "error"}, {"message", std::string(capture::command_failed_text)}}));
    }
    Value more = co_await rig.next(200ms);
    EXPECT_EQ(more, Value()) << "nothing more";
  });
}

TEST(capture_loop, AnOperationThatDoesNotParseEndsTheLoop) {
  LoopRig rig;
  rig.start();
  test_support::run(rig.io, [&]() -> awaitable<void> {
    EXPECT_TRUE(rig.input.push(capture_entries::capture_entry(Value{{"type", "operation"}, {"command", {{"type", "open"}}}})));
    auto ended = co_await async::with_timeout(test_support::scaled(5s), rig.loop.join());
    CO_ASSERT(ended.has_value());
    EXPECT_FALSE(ended->ok());
  });
}

TEST(capture_loop, ObserverUpdatesOfOtherGenerationsAreDroppedAndACurrentOneIsMerged) {
  LoopRig rig;
  capture::publish(*rig.context);  // generation 1
  rig.start();
  test_support::run(rig.io, [&]() -> awaitable<void> {
    wo::ObserverUpdate stale{mapping({tab("A")}, {"A"}), std::nullopt, 0};
    CO_ASSERT((co_await rig.updates->send(stale)).ok());
    Value none = co_await rig.next(300ms);
    EXPECT_EQ(none, Value()) << "a stale update sends nothing";
    EXPECT_TRUE(rig.context->tabs.empty());

    // The current one lists the tab; its attach fails here (no such page), the
    // capture state is published again and the tabs go out.
    wo::ObserverUpdate current{mapping({tab("A")}, {"A"}), std::nullopt, 1};
    CO_ASSERT((co_await rig.updates->send(current)).ok());
    Value tabs = co_await rig.next();
    EXPECT_EQ(tabs.value("type", std::string()), "tabs");
    EXPECT_EQ(tabs["tabs"].size(), 1u);
    EXPECT_GE(rig.context->generation, 2u) << "a failed attach publishes again";
    auto watched = rig.context->observer.publisher.get();
    CO_ASSERT(watched.has_value());
    EXPECT_EQ(watched->generation, rig.context->generation);
  });
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(capture_loop, AClosedObserverQueueDropsOutOfTheWait) {
  LoopRig rig;
  rig.start();
  test_support::run(rig.io, [&]() -> awaitable<void> {
    rig.updates.reset();  // the observer is gone
    co_await async::sleep(50ms);
    const double before = cpu_seconds();
    co_await async::sleep(400ms);
    EXPECT_LT(cpu_seconds() - before, 0.2) << "the loop spins on the closed queue";
    // It still serves commands.
    EXPECT_TRUE(rig.input.push(capture_entries::capture_entry(Value{{"type", "respond-dialog"}})));
    {
      Value got = co_await rig.next();
      EXPECT_EQ(got, (Value{{"type", "error"}, {"message", std::string(capture::command_failed_text)}}));
    }
  });
}

TEST(capture_loop, AFullViewerQueueEndsTheLoopAfterTheSendLimit) {
  LoopRig rig;
  rig.start();
  test_support::run(rig.io, [&]() -> awaitable<void> {
    for (std::size_t i = 0; i < capture::message_capacity + 1; ++i)
      EXPECT_TRUE(rig.input.push(capture_entries::capture_entry(Value{{"type", "respond-dialog"}})));
    auto ended = co_await async::with_timeout(test_support::scaled(5s), rig.loop.join());
    CO_ASSERT(ended.has_value());
    EXPECT_FALSE(ended->ok());
  });
  EXPECT_EQ(capture::CaptureSettings{}.command_limit, 100s);
  EXPECT_EQ(capture::CaptureSettings{}.media_limit, 10s);
}

// The handle from its start to Closed.
TEST(capture_handle, ClosedComesOnlyAfterTheQueuedMessagesAndThenEveryTime) {
  asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    auto handle = capture::start_capture(io.get_executor(), [](capture::CaptureEnds ends) -> awaitable<void> {
      for (int i = 0; i < 3; ++i) (void)co_await ends.messages.send(Value(i));
      (void)ends.binary.try_send(capture::Packet{1, 2, 3});
      co_return;  // the ends go with the task
    });
    CO_ASSERT((co_await handle.service.join_for(test_support::scaled(5s))).has_value());
    for (int i = 0; i < 3; ++i) {
      auto out = co_await capture::next_output(handle);
      CO_ASSERT(std::holds_alternative<Value>(out));
      EXPECT_EQ(std::get<Value>(out), Value(i));
    }
    for (int i = 0; i < 3; ++i) {
      auto out = co_await capture::next_output(handle);
      EXPECT_TRUE(std::holds_alternative<capture::Ended>(out)) << "the packet left behind is not returned";
    }
  });
}

TEST(capture_handle, AMessageWinsOverAPacketReadyAtTheSameTime) {
  asio::io_context io;
  test_support::run(io, [&]() -> awaitable<void> {
    auto gate = std::make_shared<async::Notify>();
    auto queued = std::make_shared<bool>(false);
    auto handle = capture::start_capture(io.get_executor(), [gate, queued](capture::CaptureEnds ends) -> awaitable<void> {
      (void)ends.binary.try_send(capture::Packet{9});
      (void)ends.messages.try_send(Value("m"));
      *queued = true;
      co_await gate->notified();
    });
    CO_ASSERT(co_await test_support::co_eventually([&] { return *queued; }));
    auto first = co_await capture::next_output(handle);
    EXPECT_TRUE(std::holds_alternative<Value>(first));
    auto second = co_await capture::next_output(handle);
    EXPECT_TRUE(std::holds_alternative<capture::Packet>(second));
    gate->notify_one();
    co_await capture::shutdown(std::move(handle), 1s);
  });
}

TEST(capture_task, AShutdownBeforeAnyCommandEndsAtOnce) {
  asio::io_context io;
  auto settings = std::make_shared<capture::CaptureSettings>();
  test_support::run(io, [&]() -> awaitable<void> {
    auto handle = capture::spawn_with(io.get_executor(), bridge::applications::formats::CatalogEntry{.id = "app"},
                                      "/tmp/capture", "", settings);
    const auto limit = 10s;
    const auto start = async::Clock::now();
    co_await capture::shutdown(std::move(handle), limit);
    EXPECT_LT(async::Clock::now() - start, std::min<async::Clock::duration>(test_support::scaled(5s), limit - 2s))
        << "the task ended by itself, it was not aborted";
  });
}

TEST(capture_task, AFailedLoopEndsTheCaptureWithoutAMessage) {
  asio::io_context io;
  auto settings = std::make_shared<capture::CaptureSettings>();
  test_support::run(io, [&]() -> awaitable<void> {
    auto handle = capture::spawn_with(io.get_executor(), bridge::applications::formats::CatalogEntry{.id = "app"},
                                      "/tmp/capture", "", settings);
    EXPECT_TRUE(handle.input.push(capture_entries::capture_entry(Value{{"type", "operation"}})));
    auto out = co_await async::with_timeout(test_support::scaled(5s), capture::next_output(handle));
    CO_ASSERT(out.has_value());
    EXPECT_TRUE(std::holds_alternative<capture::Ended>(*out));
    auto again = co_await capture::next_output(handle);
    EXPECT_TRUE(std::holds_alternative<capture::Ended>(again));
  });
}

}  // namespace
}  // namespace loop_cases
