// The capture over a real page: headless Chromium with the fixture page and
// the real recorder, attached as a capture attaches it. The dispatch of page
// input and its focus reports, the operation loop's page items and its
// teardown after a navigation, and the task's end: stopped, dropped, or with
// its browser gone.
#include <gtest/gtest.h>

#include "bridge/sources/tests/page_rig.hpp"
#include "bridge/workspace/capture/dispatch.hpp"
#include "bridge/workspace/capture/loop.hpp"
#include "bridge/workspace/capture/task.hpp"
#include "bridge/workspace/capture/tests/entries.hpp"
#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/watch.hpp"

namespace page_rig {
namespace {

namespace capture = bridge::application_capture;
namespace async = common::async;
namespace dom = bridge::dom;
namespace cdp = bridge::cdp;
using bridge::applications::TabEntry;
using namespace std::chrono_literals;

class CapturePageTest : public PageTest {
protected:
  std::shared_ptr<capture::CaptureSettings> settings = std::make_shared<capture::CaptureSettings>();

  std::unique_ptr<capture::CaptureContext> context_with(PageState page) {
    auto context = std::make_unique<capture::CaptureContext>(
        bridge::applications::formats::CatalogEntry{.id = "app"}, uploads_root(), "",
        bridge::window_observer::spawn(io.get_executor()), settings);
    context->tabs = {TabEntry{"T", "fixture", page.address, {}}};
    context->selected = "T";
    context->page.emplace(std::move(page));
    return context;
  }

  // A viewer's command as JSON, read as the loop reads it; one that does not read answers its read error.
  awaitable<common::Result<void>> command(capture::CaptureContext& context, Value value) {
    auto page = bridge::dom::formats::PageCommand::from_json_value(std::move(value));
    if (!page) co_return std::move(page).error();
    auto channel = async::bounded_channel<capture::CaptureMessage>(4);
    auto handled = capture::handle_command(*page, context, channel.sender);
    co_return co_await std::move(handled);
  }
};

std::string why(const common::Result<void>& r) { return r.ok() ? std::string() : r.error().message(); }

std::vector<Value> focus_reports(const PageState& page) {
  std::vector<Value> out;
  for (const auto& item : page.page_events)
    if (const auto* m = std::get_if<dom::MessageItem>(&item))
      if (m->message.value("type", "") == "focus") out.push_back(m->message);
  return out;
}

Value input(std::string type, Value members) {
  members["type"] = std::move(type);
  members["stream"] = capture_stream.to_string();
  return members;
}

struct Step {
  const char* name;
  Value command;
  std::optional<std::uint64_t> reported;  // the sequence of the focus report it adds
};

std::vector<Step> input_steps(const std::map<std::string, std::uint64_t>& ids) {
  return {
      {"hover", input("hover", {{"x", 0.1}, {"y", 0.1}}), std::nullopt},
      {"scroll", input("scroll", {{"nodeId", ids.at("box")}, {"rx", 0.5}, {"ry", 0.5}, {"dx", 0}, {"dy", 40}}),
       std::nullopt},
      {"sequenced click", input("click", {{"nodeId", ids.at("name")}, {"rx", 0.5}, {"ry", 0.5}, {"sequence", 1}}), 1},
      {"sequenced text", input("text", {{"text", "hi"}, {"sequence", 2}}), 2},
      {"text without a sequence", input("text", {{"text", "!"}}), std::nullopt},
      {"contextmenu", input("contextmenu", {{"nodeId", ids.at("notes")}, {"rx", 0.5}, {"ry", 0.5}}), std::nullopt},
  };
}

TEST_F(CapturePageTest, SequencedInputIsFollowedByItsFocusAndNothingElseIs) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    const auto& ids = a.ids;
    auto context = context_with(std::move(a.page));
    PageState& p = *context->page;

    const std::vector<Step> steps = input_steps(ids);
    std::uint64_t last = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const std::size_t before = focus_reports(p).size();
      auto done = co_await command(*context, step.command);
      EXPECT_TRUE(done.ok()) << why(done);
      const auto reports = focus_reports(p);
      if (step.reported) {
        EXPECT_EQ(reports.size(), before + 1);
        if (reports.size() == before + 1) {
          EXPECT_EQ(reports.back().value("sequence", 0u), *step.reported);
          EXPECT_EQ(reports.back().value("stream", ""), capture_stream.to_string());
        }
        last = *step.reported;
      } else {
        EXPECT_EQ(reports.size(), before);
      }
      EXPECT_EQ(p.input_sequence, last);
    }
    const auto reports = focus_reports(p);
    if (reports.size() >= 2) {
      EXPECT_EQ(reports[1]["focus"].value("kind", ""), "control");
      EXPECT_EQ(reports[1]["focus"].value("value", ""), "hi");
    }
    // A "key" from another stream is refused by the page.
    Value stale = input("key", {{"key", "a"}, {"modifiers", 0}, {"sequence", 9}});
    stale["stream"] = other_stream.to_string();
    auto refused = co_await command(*context, stale);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(p.input_sequence, last);
    auto taken = std::exchange(context->page, std::nullopt);
    co_await dom::detach_capture(std::move(*taken));
  });
}

TEST_F(CapturePageTest, AnAttachedPageGetsAFreshUploadStateAndItsResetMessage) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    page.dialogs->dialog = other_stream;  // left from before
    capture::reset_uploads(page, "/tmp/capture-folder");
    CO_ASSERT(page.dialogs.has_value());
    EXPECT_EQ(page.dialogs->uploads.root, std::filesystem::path("/tmp/capture-folder/uploads"));
    EXPECT_FALSE(page.dialogs->dialog.has_value());
    EXPECT_FALSE(page.dialogs->chooser.has_value());
    EXPECT_FALSE(page.dialogs->uploads.pending.has_value());
    EXPECT_FALSE(std::filesystem::exists("/tmp/capture-folder/uploads")) << "not created here";
    EXPECT_EQ(common::json::write(capture::reset_message(page)),
              R"({"stream":"6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7","type":"reset"})");
    co_await dom::detach_capture(std::move(page));
  });
}

TEST_F(CapturePageTest, ADialogAfterASequencedClickAcknowledgesItWithoutAFocusReport) {
  run([&]() -> awaitable<void> {
    Attached a = co_await attach_with_ids(attached());
    const auto& ids = a.ids;
    auto context = context_with(std::move(a.page));
    PageState& p = *context->page;
    const std::size_t before = focus_reports(p).size();
    Value click = input("click", {{"nodeId", ids.at("confirm")}, {"rx", 0.5}, {"ry", 0.5}, {"sequence", 5}});
    auto done = co_await command(*context, click);
    EXPECT_TRUE(done.ok()) << why(done);
    EXPECT_TRUE(p.session.dialog_open());
    EXPECT_EQ(p.input_sequence, 5u);
    EXPECT_EQ(focus_reports(p).size(), before);
    auto taken = std::exchange(context->page, std::nullopt);
    co_await dom::detach_capture(std::move(*taken));
  });
}

TEST_F(CapturePageTest, TheFocusReportMustFitThePageEventQueue) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    auto got = co_await pump(page, has_snapshot);
    must(std::move(got), "snapshot");
    auto context = context_with(std::move(page));
    PageState& p = *context->page;
    // `queued` items wait, the session holds 5 events, then the report:
    // 1018 + 5 + 1 fit into 1024, 1020 + 5 + 1 do not.
    struct Case {
      std::size_t queued;
      bool fits;
    };
    std::uint64_t sequence = 0;
    for (const Case c : {Case{1018, true}, Case{1020, false}}) {
      SCOPED_TRACE(c.queued);
      p.page_events.clear();
      p.active = true;
      for (std::size_t i = 0; i < c.queued; ++i) p.page_events.push_back(dom::MessageItem{Value{{"type", "x"}}});
      // Whatever the page still had to say is read and dropped first.
      for (;;) {
        auto quiet = co_await async::with_timeout(300ms, cdp::next_event(p.session));
        if (!quiet || !*quiet) break;
      }
      (void)p.session.take_events();
      // Four events here; the recorder reports the key's focus change itself as the fifth.
      co_await eval(p.session, "for (let i = 0; i < 4; i++) __ovEmit('x'); true");
      Value key = input("key", {{"key", "Escape"}, {"modifiers", 0}, {"sequence", ++sequence}});
      auto done = co_await command(*context, key);
      if (c.fits) {
        EXPECT_TRUE(done.ok()) << why(done);
        EXPECT_EQ(p.page_events.size(), 1024u);
        EXPECT_TRUE(p.active);
        EXPECT_EQ(p.input_sequence, sequence);
      } else {
        CO_ASSERT(!done.ok());
        EXPECT_EQ(done.error().message(), dom::queue_full);
        EXPECT_EQ(p.page_events.size(), c.queued);
        EXPECT_FALSE(p.active);
        EXPECT_EQ(p.input_sequence, sequence - 1);
      }
    }
    auto taken = std::exchange(context->page, std::nullopt);
    co_await dom::detach_capture(std::move(*taken));
  });
}

// The viewer side of a loop under test: reads messages until one matches.
struct Viewer {
  async::Bounded<capture::CaptureMessage> channel = async::bounded_channel<capture::CaptureMessage>(capture::message_capacity);
  std::vector<Value> seen;

  awaitable<std::optional<Value>> until(const std::function<bool(const Value&)>& match,
                                        std::chrono::milliseconds limit = 15s) {
    const auto deadline = async::Clock::now() + test_support::scaled(limit);
    for (;;) {
      auto got = co_await async::with_deadline(deadline, channel.receiver.recv());
      if (!got || !*got) co_return std::nullopt;
      Value message = capture_entries::json(std::move(**got));
      seen.push_back(message);
      if (match(message)) co_return message;
    }
  }
};

// The operation loop over a context, run by the test, which holds its viewer,
// its media queue of one packet and its input queues.
struct RunningLoop {
  RunningLoop(asio::io_context& io, capture::CaptureContext& context)
      : task(async::spawn(io.get_executor(),
                          capture::operation_loop(context, in, viewer.channel.sender, media.sender))) {}
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  bool is_finished() const { return task.is_finished(); }
  // Aborts the loop and waits for its end.
  awaitable<void> stop() {
    task.abort();
    (void)co_await task.join();
  }

  Viewer viewer;
  async::Bounded<capture::Packet> media = async::bounded_channel<capture::Packet>(1);
  bridge::pending_input::PendingInput in;
  async::JoinHandle<common::Result<void>> task;
};

auto of_type(std::string type) {
  return [type](const Value& m) { return m.value("type", "") == type; };
}

TEST_F(CapturePageTest, TheLoopForwardsPageItemsAndTearsDownANavigatedPage) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    const std::string address = page.address;
    auto context = context_with(std::move(page));
    context->surfaces_enabled = false;  // snapshots are not under test here
    RunningLoop loop(io, *context);

    // What the recorder sent on attach reaches the viewer.
    auto event = co_await loop.viewer.until(of_type("event"));
    EXPECT_TRUE(event.has_value());
    if (event) {
      EXPECT_EQ(event->value("stream", ""), capture_stream.to_string());
    }

    // A sequenced text into a focused field comes back as its focus.
    // (through a session of its own: the page's belongs to the loop)
    auto helper = co_await cdp::connect_page(address, test_support::browser_limits());
    cdp::CdpSession side = must(std::move(helper), "second session");
    co_await eval(side, "document.getElementById('notes').focus(), true");
    Value text = input("text", {{"text", "abc"}, {"sequence", 4}});
    EXPECT_TRUE(loop.in.push(capture_entries::capture_entry(text)));
    auto focus = co_await loop.viewer.until(
        [](const Value& m) { return m.value("type", "") == "focus" && m.value("sequence", 0) == 4; });
    EXPECT_TRUE(focus.has_value()) << Value(loop.viewer.seen).dump().substr(0, 2000);
    if (focus) {
      EXPECT_EQ(focus->value("sequence", 0), 4);
      EXPECT_EQ((*focus)["focus"].value("kind", ""), "control");
    }

    // A navigation: the page is torn down, the tabs and "connecting" follow,
    // and the selection stays for the next observer update.
    co_await eval(side, "setTimeout(() => location.reload(), 10), true");
    co_await cdp::close(std::move(side));
    auto state = co_await loop.viewer.until(of_type("state"));
    EXPECT_TRUE(state.has_value());
    if (state) {
      EXPECT_EQ(state->value("state", ""), "connecting");
      EXPECT_EQ(state->value("message", ""), capture::page_changed_text);
      const auto tabs = std::find_if(loop.viewer.seen.rbegin(), loop.viewer.seen.rend(), of_type("tabs"));
      EXPECT_NE(tabs, loop.viewer.seen.rend()) << "the tabs come before the state";
    }
    EXPECT_FALSE(context->page.has_value());
    EXPECT_EQ(context->selected, "T");
    EXPECT_FALSE(loop.is_finished());
    co_await loop.stop();
  });
}

TEST_F(CapturePageTest, AFailedSnapshotStepSendsAnEmptyPacketThePauseTextAndStopsSnapshots) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    const std::string address = page.address;
    // Another recorder run took the page: the stream check fails.
    auto helper = co_await cdp::connect_page(address, test_support::browser_limits());
    cdp::CdpSession side = must(std::move(helper), "second session");
    co_await eval(side, "window.__ovStream = 'someone else', true");
    co_await cdp::close(std::move(side));
    auto context = context_with(std::move(page));
    RunningLoop loop(io, *context);

    auto packet = co_await async::with_timeout(test_support::scaled(10s), loop.media.receiver.recv());
    CO_ASSERT(packet && *packet);
    const capture::Packet& bytes = **packet;
    CO_ASSERT(bytes.size() >= 4);
    const std::size_t length = (std::size_t(bytes[0]) << 24) | (std::size_t(bytes[1]) << 16) |
                               (std::size_t(bytes[2]) << 8) | std::size_t(bytes[3]);
    EXPECT_EQ(length + 4, bytes.size()) << "no attachments";
    const std::string json(bytes.begin() + 4, bytes.end());
    EXPECT_EQ(json, R"({"frames":[],"stream":")" + capture_stream.to_string() + R"(","type":"surfaces"})");
    auto paused = co_await loop.viewer.until(
        [](const Value& m) { return m.value("type", "") == "error" && m.value("message", "") == capture::surfaces_paused_text; });
    EXPECT_TRUE(paused.has_value());
    EXPECT_FALSE(context->surfaces_enabled);
    auto more = co_await async::with_timeout(500ms, loop.media.receiver.recv());
    EXPECT_FALSE(more.has_value()) << "snapshots stay off until the next attach";
    EXPECT_FALSE(loop.is_finished());
    co_await loop.stop();
  });
}

TEST_F(CapturePageTest, ACommandOverItsLimitIsAnsweredWithTheTimeoutTextAndKeepsAnUnchangedPage) {
  settings->command_limit = std::chrono::milliseconds(1);
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    auto context = context_with(std::move(page));
    context->surfaces_enabled = false;
    RunningLoop loop(io, *context);
    const std::string id = "0b7d5c1e-2f3a-4b5c-9d6e-7f8091a2b3c4";
    Value op{{"type", "operation"}, {"id", id}, {"command", input("text", {{"text", "slow"}, {"sequence", 1}})}};
    EXPECT_TRUE(loop.in.push(capture_entries::capture_entry(op)));
    auto result = co_await loop.viewer.until(of_type("operation-result"));
    CO_ASSERT(result.has_value());
    EXPECT_EQ(result->value("id", ""), id);
    EXPECT_EQ(result->value("ok", true), false);
    EXPECT_EQ(result->value("message", ""), capture::formats::operation_timeout_text);
    auto error = co_await loop.viewer.until(of_type("error"));
    CO_ASSERT(error.has_value());
    EXPECT_EQ(error->value("message", ""), capture::command_failed_text);
    EXPECT_TRUE(context->page.has_value()) << "the page did not change, so it stays";
    EXPECT_EQ(context->selected, "T");
    co_await loop.stop();
  });
}

// A capture task over an attached page, with the test holding the handle.
// The task's body, holding `fence` until its frame is gone: returned, or
// destroyed where it stood by an abort.
awaitable<void> run_fenced(capture::CaptureEnds ends, std::unique_ptr<capture::CaptureContext> context,
                           [[maybe_unused]] std::optional<async::OneshotSender<std::monostate>> fence) {
  auto body = capture::run_context(std::move(ends), std::move(context));
  co_await std::move(body);
}

// With a `fence`, its receiver learns when the task's body is gone.
capture::ApplicationCapture start_task(asio::io_context& io, std::unique_ptr<capture::CaptureContext> context,
                                       std::optional<async::OneshotSender<std::monostate>> fence = std::nullopt) {
  auto holder = std::make_shared<std::unique_ptr<capture::CaptureContext>>(std::move(context));
  auto fence_holder = std::make_shared<std::optional<async::OneshotSender<std::monostate>>>(std::move(fence));
  return capture::start_capture(io.get_executor(), [holder, fence_holder](capture::CaptureEnds ends) -> awaitable<void> {
    return run_fenced(std::move(ends), std::move(*holder), std::move(*fence_holder));
  });
}

awaitable<Value> stream_marker(const std::string& address) {
  auto connected = co_await cdp::connect_page(address, test_support::browser_limits());
  cdp::CdpSession session = must(std::move(connected), "fresh session");
  Value marker = co_await eval(session, "typeof window.__ovStream === 'string' ? window.__ovStream : null");
  co_await cdp::close(std::move(session));
  co_return marker;
}

TEST_F(CapturePageTest, AnUpdateThatLosesTheShownTabDetachesItsPage) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    const std::string address = page.address;
    // The loop reads the observer queue from the test's side here.
    auto watched = async::watch<bridge::window_observer::WatchedState>(std::nullopt);
    auto queue = async::bounded_channel<bridge::window_observer::ObserverUpdate>(1);
    auto context = std::make_unique<capture::CaptureContext>(
        bridge::applications::formats::CatalogEntry{.id = "app"}, uploads_root(), "",
        bridge::window_observer::WindowObserver{std::move(watched.sender), std::move(queue.receiver), {}}, settings);
    context->tabs = {TabEntry{"T", "fixture", address, {}}};
    context->selected = "T";
    context->page.emplace(std::move(page));
    context->surfaces_enabled = false;
    capture::publish(*context);
    RunningLoop loop(io, *context);
    bridge::window_observer::ObserverUpdate gone{bridge::applications::WindowMapping{}, std::nullopt,
                                                 context->generation};
    CO_ASSERT((co_await queue.sender.send(gone)).ok());
    auto tabs = co_await loop.viewer.until(of_type("tabs"));
    CO_ASSERT(tabs.has_value());
    EXPECT_EQ(common::json::write(*tabs), R"({"active":"","tabs":[],"type":"tabs"})");
    EXPECT_FALSE(context->page.has_value());
    EXPECT_TRUE(context->tabs.empty());
    Value marker = co_await stream_marker(address);
    EXPECT_EQ(marker, Value()) << "the page was torn down";
    co_await loop.stop();
  });
}

TEST_F(CapturePageTest, AStoppedTaskRemovesItsRecorderThenReportsClosedEveryTime) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    const std::string address = page.address;
    auto context = context_with(std::move(page));
    context->surfaces_enabled = false;
    auto handle = start_task(io, std::move(context));
    ::testing::internal::CaptureStderr();
    CO_ASSERT(handle.service.signal());
    // Messages may still come first; then Closed, and Closed again.
    for (int i = 0; i < 1000; ++i) {
      auto out = co_await async::with_timeout(test_support::scaled(12s), capture::next_output(handle));
      CO_ASSERT(out.has_value());
      if (std::holds_alternative<capture::Ended>(*out)) break;
    }
    auto again = co_await capture::next_output(handle);
    EXPECT_TRUE(std::holds_alternative<capture::Ended>(again));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    Value marker = co_await stream_marker(address);
    EXPECT_EQ(marker, Value()) << "the recorder was stopped";
  });
}

TEST_F(CapturePageTest, ADroppedHandleSkipsTheTeardownAndWritesNothing) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    const std::string address = page.address;
    auto context = context_with(std::move(page));
    context->surfaces_enabled = false;
    auto [fence, gone] = async::oneshot<std::monostate>();
    ::testing::internal::CaptureStderr();
    {
      auto handle = start_task(io, std::move(context), std::move(fence));
      // The loop runs: the recorder's first message comes out.
      auto first = co_await async::with_timeout(test_support::scaled(12s), capture::next_output(handle));
      CO_ASSERT(first.has_value());
      EXPECT_TRUE(std::holds_alternative<Value>(*first));
    }
    auto ended = co_await async::with_timeout(test_support::scaled(12s), gone.recv());
    CO_ASSERT(ended.has_value());  // the dropped task ended
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    Value marker = co_await stream_marker(address);
    EXPECT_EQ(marker, Value(capture_stream.to_string())) << "the page keeps its recorder";
  });
}

TEST_F(CapturePageTest, ATaskWhosePageIsGoneWritesTheLineOnce) {
  run([&]() -> awaitable<void> {
    PageState page = co_await attached();
    auto context = context_with(std::move(page));
    context->surfaces_enabled = false;
    ::testing::internal::CaptureStderr();
    auto handle = start_task(io, std::move(context));
    browser.child.reset();  // the browser ends with its pages
    co_await capture::shutdown(std::move(handle), std::chrono::duration_cast<std::chrono::milliseconds>(test_support::scaled(12s)));
    const std::string written = ::testing::internal::GetCapturedStderr();
    const std::string line = std::string(dom::teardown_unreachable) + "\n";
    EXPECT_EQ(written, line);
  });
}

}  // namespace
}  // namespace page_rig
