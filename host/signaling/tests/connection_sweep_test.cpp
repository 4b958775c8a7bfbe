// The signalling connection with a failure injected at every step of its life (TCP connect, each
// socket read and write), against the raw WebSocket surface of the service stand-in: the run ends
// with the failure at once, hands over no event it did not read, closes its queue and leaves no
// task or socket behind; the next connection, as the supervisor makes it, works as before.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/net/detail/io.hpp"
#include "host/signaling/socketio_client.hpp"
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

// One connection's life: the events it hands over (an answer is followed by an offer sent on
// the same connection), then why it ended.
awaitable<RunResult> one_life(std::string base) {
  RunResult out;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  socketio_client::ConnectionOptions options;
  options.silence_limit = 5s;
  options.connect_timeout = 5s;
  options.presence_period = 1h;  // no timed writes: every run takes the same steps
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
  auto connection = common::async::spawn_scoped(ex, run(std::move(base), std::move(tx), options), "sweep-connection");
  std::optional<socketio_client::SignalingSender> last_sender;
  for (;;) {
    auto receiving = rx.recv();
    auto e = co_await std::move(receiving);
    if (!e) break;
    last_sender = e->sender;
    if (auto* r = std::get_if<socketio_client::Registered>(&e->kind)) {
      out.events.push_back("registered:" + r->sid);
      continue;
    }
    auto& signal = std::get<socketio_client::SignalingEvent>(e->kind);
    if (auto* a = std::get_if<socketio_client::Answer>(&signal)) {
      out.events.push_back("answer:" + a->payload.session_id);
      signaling::WebRtcSignalRelayData offer;
      offer.session_id = a->payload.session_id;
      offer.sdp = signaling::session_description_value("offer", "v=0");
      (void)socketio_client::emit(e->sender, "nativeWebRtcOffer", offer);
    }
  }
  auto joining = connection.join();
  auto end = co_await std::move(joining);
  out.end = end.ok() ? end->message : "join failed: " + end.error().chain();
  out.timed_out = end.ok() && end->timed_out;
  out.queue_closed_after = !last_sender || last_sender->is_closed();
  co_return out;
}

TEST(SignalingConnectionSweep, EveryFailedStepEndsTheRunAtOnceAndTheNextConnectionWorks) {
  sigtest::Service service;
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
  const std::vector<std::string> all_events = {"registered:s1", "answer:a1"};
  const std::string clean_end = "WebSocket closed by peer: 4000 bye";
  const std::string base = service.raw_base_url();

  auto life = [&](std::size_t fault_at, bool& fired) {
    boost::asio::io_context local;
    std::optional<RunResult> got;
    sigtest::run(local, [&]() -> awaitable<void> {
      detail::arm_fault(fault_at);
      auto living = one_life(base);
      got.emplace(co_await std::move(living));
      fired = detail::fault_fired();
      detail::arm_fault(0);
    }, 20s);
    // Nothing of the connection is left to run.
    local.restart();
    local.run_for(5s);
    EXPECT_TRUE(local.stopped()) << "work left behind";
    return got.value_or(RunResult{{}, "did not finish", true, false});
  };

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

}  // namespace
