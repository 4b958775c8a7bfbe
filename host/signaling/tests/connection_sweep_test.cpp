// The signalling connection with a failure injected at every step of its life (TCP connect, each
// socket read and write), against the raw WebSocket surface of the service stand-in: the run ends
// with the failure at once, hands over no event it did not read, closes its queue and leaves no
// task or socket behind; the next connection, as the supervisor makes it, works as before. The
// supervisor itself under the same faults: it reconnects after each failed step, hands over
// every event in order and leaves nothing behind when stopped.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/net/detail/io.hpp"
#include "host/signaling/socketio_client.hpp"
#include "host/signaling/supervisor.hpp"
#include "host/signaling/tests/support.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using sigtest::Json;
using socketio_client::HostEvent;
namespace detail = common::net::detail;

Json text(std::string data) { return {{"type", "text"}, {"data", std::move(data)}}; }

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct RunResult {
  std::vector<std::string> events;  // "registered:<sid>", "answer:<session>"
  std::string end;
  bool timed_out = false;
  bool queue_closed_after = false;
};

// Notes one handed-over event; an answer is followed by an offer on the connection that
// delivered it.
void take(const HostEvent& e, std::vector<std::string>& events) {
  if (auto* r = std::get_if<socketio_client::Registered>(&e.kind)) {
    events.push_back("registered:" + r->sid);
    return;
  }
  auto& signal = std::get<socketio_client::SignalingEvent>(e.kind);
  if (auto* a = std::get_if<socketio_client::Answer>(&signal)) {
    events.push_back("answer:" + a->payload.session_id);
    signaling::WebRtcSignalRelayData offer;
    offer.session_id = a->payload.session_id;
    offer.sdp = signaling::session_description_value("offer", "v=0");
    (void)socketio_client::emit(e.sender, "nativeWebRtcOffer", offer);
  }
}

// The connection settings of every run: no timed writes, so every run takes the same steps.
socketio_client::ConnectionOptions sweep_options() {
  socketio_client::ConnectionOptions options;
  options.silence_limit = 5s;
  options.connect_timeout = 5s;
  options.presence_period = 1h;
  return options;
}

// One connection's life: the events it hands over (an answer is followed by an offer sent on
// the same connection), then why it ended.
awaitable<RunResult> one_life(std::string base) {
  RunResult out;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  struct End {
    std::string message;
    bool timed_out = false;
  };
  auto run = [](std::string b, socketio_client::HostEventSender events,
                socketio_client::ConnectionOptions o) -> awaitable<End> {
    auto running = socketio_client::run_connection(std::move(b), "uuid-1", "pw-1", std::move(events), o);
    auto end = co_await std::move(running);
    co_return End{end.message(), end.kind() == common::ErrorKind::timed_out};
  };
  auto connection =
      common::async::spawn_scoped(ex, run(std::move(base), std::move(tx), sweep_options()), "sweep-connection");
  std::optional<socketio_client::SignalingSender> last_sender;
  for (;;) {
    auto receiving = rx.recv();
    auto e = co_await std::move(receiving);
    if (!e) break;
    last_sender = e->sender;
    take(*e, out.events);
  }
  auto joining = connection.join();
  auto end = co_await std::move(joining);
  out.end = end.ok() ? end->message : "join failed: " + end.error().chain();
  out.timed_out = end.ok() && end->timed_out;
  out.queue_closed_after = !last_sender || last_sender->is_closed();
  co_return out;
}

// Every events queue handed to the supervisor ends up here: what it delivered, in order.
awaitable<std::vector<std::string>> drain(socketio_client::HostEventReceiver rx) {
  std::vector<std::string> events;
  for (;;) {
    auto receiving = rx.recv();
    auto e = co_await std::move(receiving);
    if (!e) break;
    take(*e, events);
  }
  co_return events;
}

bool is_warning(const sigtest::LogLine& l) {
  return l.level == "warning" && l.text.starts_with("Signaling WebSocket disconnected (");
}

struct SupervisedResult {
  std::vector<std::string> events;
  std::vector<std::string> warnings;
  bool fired = false;
  bool ended = false;
};

// The supervisor with the n-th step armed (0: none) until its first connection is over, then
// unarmed until its second is over; it is stopped in the pause after that.
awaitable<SupervisedResult> supervised(std::string base, std::size_t fault_at, sigtest::LogCapture& logs) {
  SupervisedResult out;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  auto consumer = common::async::spawn_scoped(ex, drain(std::move(rx)), "sweep-events");
  logs.clear();
  detail::arm_fault(fault_at);
  // The pauses are far longer than the watch below takes to notice a warning, and both run on
  // this one thread: the fault is off before the reconnect, the stop comes before a third one.
  host_signaling::ReconnectPauses pauses{.after_short = 30ms, .after_long = 30ms};
  auto supervisor = common::async::spawn_scoped(
      ex, host_signaling::run_signaling(std::move(base), "uuid-1", "pw-1", std::move(tx), sweep_options(), pauses),
      "sweep-supervisor");
  bool armed = true;
  for (const auto limit = sigtest::Clock::now() + 15s; sigtest::Clock::now() < limit;) {
    auto pausing = common::async::sleep(1ms);
    co_await std::move(pausing);
    std::size_t warnings = 0;
    for (const auto& l : logs.lines()) warnings += is_warning(l) ? 1 : 0;
    if (warnings >= 1 && armed) {
      out.fired = detail::fault_fired();
      detail::arm_fault(0);
      armed = false;
    }
    if (warnings >= 2) break;
  }
  detail::arm_fault(0);
  out.ended = supervisor.is_finished();
  supervisor.abort();
  auto stopping = supervisor.join();
  (void)co_await std::move(stopping);
  // The supervisor held the queue's only sender: the consumer has had everything.
  auto joining = consumer.join();
  auto events = co_await std::move(joining);
  if (events.ok()) out.events = std::move(*events);
  for (const auto& l : logs.lines())
    if (is_warning(l)) out.warnings.push_back(l.text);
  co_return out;
}

class SignalingSweep : public ::testing::Test {
protected:
  void SetUp() override {
    // Every connection: the Engine.IO open, the connect acknowledgement, a ping, an answer, and
    // once the offer has had time to go out, a close.
    service.script({
        text(R"(0{"sid":"eio","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})"),
        text(R"(40{"sid":"s1"})"),
        text("2"),
        text(R"(42["nativeWebRtcAnswer",{"data":{"sessionId":"a1","sdp":{"type":"answer","sdp":"v=0"}}}])"),
        {{"type", "wait"}, {"ms", 150}},
        {{"type", "close"}, {"code", 4000}, {"reason", "bye"}},
    });
    base = service.raw_base_url();
  }

  // Runs `body` on an io_context of its own, then checks that nothing of it is left to run.
  template <class T>
  std::optional<T> on_own_context(std::function<awaitable<T>()> body) {
    boost::asio::io_context local;
    std::optional<T> got;
    sigtest::run(local, [&]() -> awaitable<void> {
      auto running = body();
      got.emplace(co_await std::move(running));
    }, 30s);
    local.restart();
    local.run_for(5s);
    EXPECT_TRUE(local.stopped()) << "work left behind";
    return got;
  }

  RunResult life(std::size_t fault_at, bool& fired) {
    auto got = on_own_context<RunResult>([&]() -> awaitable<RunResult> {
      detail::arm_fault(fault_at);
      auto living = one_life(base);
      auto out = co_await std::move(living);
      fired = detail::fault_fired();
      detail::arm_fault(0);
      co_return out;
    });
    return got.value_or(RunResult{{}, "did not finish", true, false});
  }

  sigtest::Service service;
  std::string base;
  const std::vector<std::string> all_events = {"registered:s1", "answer:a1"};
  const std::string clean_end = "WebSocket closed by peer: 4000 bye";
};

TEST_F(SignalingSweep, EveryFailedStepEndsTheRunAtOnceAndTheNextConnectionWorks) {
  bool fired = false;
  auto first = life(0, fired);
  ASSERT_EQ(first.end, clean_end);
  ASSERT_EQ(first.events, all_events);
  auto frames = service.wait_raw({{"closed", true}});
  const int fds = open_fds();

  std::size_t fault_at = 1;
  for (; fault_at < 60; ++fault_at) {
    SCOPED_TRACE("failing step " + std::to_string(fault_at));
    auto got = life(fault_at, fired);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_TRUE(got.queue_closed_after) << "the connection's queue outlived it";
    if (!fired) {
      EXPECT_EQ(got.end, clean_end);
      EXPECT_EQ(got.events, all_events);
      break;
    }
    // The failure ends the run by itself (no silence limit, no hang), and only what arrived
    // before it was handed over, in order.
    EXPECT_FALSE(got.timed_out) << got.end;
    EXPECT_NE(got.end, "did not finish");
    ASSERT_LE(got.events.size(), all_events.size());
    EXPECT_TRUE(std::equal(got.events.begin(), got.events.end(), all_events.begin())) << got.end;
    // The next connection (the supervisor's reconnect) is unaffected.
    auto next = life(0, fired);
    EXPECT_EQ(next.end, clean_end);
    EXPECT_EQ(next.events, all_events);
    EXPECT_EQ(open_fds(), fds);
  }
  // Connect, the opening handshake, several reads and the join, pong and offer writes.
  EXPECT_GT(fault_at, 6u);
  EXPECT_LT(fault_at, 60u);

  // The untouched run sent what the protocol asks, in order.
  auto conns = service.wait_raw({{"closed", true}});
  std::vector<std::string> sent;
  for (const auto& f : conns.back()["frames"])
    if (f["kind"] == "text") sent.push_back(f["data"].get<std::string>().substr(0, 2));
  EXPECT_EQ(sent, (std::vector<std::string>{"40", "42", "3", "42"}));
}

TEST_F(SignalingSweep, TheSupervisorReconnectsAfterEveryFailedStep) {
  auto& logs = sigtest::LogCapture::install();
  const std::string clean_warning = "Signaling WebSocket disconnected (" + clean_end + "), reconnecting in 30ms...";
  auto run = [&](std::size_t fault_at) {
    auto got = on_own_context<SupervisedResult>([&] { return supervised(base, fault_at, logs); });
    return got.value_or(SupervisedResult{});
  };
  // Two clean connections, back to back.
  auto untouched = run(0);
  ASSERT_FALSE(untouched.fired);
  ASSERT_EQ(untouched.warnings, (std::vector<std::string>{clean_warning, clean_warning}));
  std::vector<std::string> twice = all_events;
  twice.insert(twice.end(), all_events.begin(), all_events.end());
  ASSERT_EQ(untouched.events, twice);
  const int fds = open_fds();

  std::size_t fault_at = 1;
  for (; fault_at < 60; ++fault_at) {
    SCOPED_TRACE("failing step " + std::to_string(fault_at));
    auto got = run(fault_at);
    EXPECT_FALSE(got.ended) << "the supervisor stopped by itself";
    EXPECT_EQ(open_fds(), fds);
    ASSERT_EQ(got.warnings.size(), 2u);
    // The reconnect after the failure is a whole, clean connection.
    EXPECT_EQ(got.warnings[1], clean_warning);
    ASSERT_GE(got.events.size(), all_events.size());
    const auto split = got.events.end() - static_cast<std::ptrdiff_t>(all_events.size());
    EXPECT_TRUE(std::equal(split, got.events.end(), all_events.begin()));
    if (!got.fired) {
      EXPECT_EQ(got.events, twice);
      break;
    }
    // Before it, the failed connection handed over only what arrived ahead of the failure, in
    // order, and its end names the failure itself (not a cancellation, a refusal or a limit).
    EXPECT_NE(got.warnings[0], clean_warning);
    EXPECT_NE(got.warnings[0].find("injected fault"), std::string::npos) << got.warnings[0];
    const auto before = static_cast<std::size_t>(split - got.events.begin());
    ASSERT_LE(before, all_events.size());
    EXPECT_TRUE(std::equal(got.events.begin(), split, all_events.begin()));
  }
  EXPECT_GT(fault_at, 6u);
  EXPECT_LT(fault_at, 60u);
}

}  // namespace
