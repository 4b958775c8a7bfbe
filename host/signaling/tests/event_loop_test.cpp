// Every branch of the event loop, through a session double that records what the loop asks.
#include "host/signaling/event_loop.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "host/signaling/tests/support.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using peer_session::CandidateInit;
using peer_session::ConnectionState;
using signaling::Json;
using socketio_client::HostEvent;
using socketio_client::SignalingSender;

// Everything the loop did, in order, as short texts.
using Journal = std::vector<std::string>;

class FakeSession final : public peer_session::PeerSession {
public:
  FakeSession(Journal& journal, std::string id, std::string controller, SignalingSender sender, int generation)
      : journal_(journal), id_(std::move(id)), controller_(std::move(controller)), sender_(std::move(sender)),
        generation(generation) {}

  const std::string& session_id() const override { return id_; }
  const std::string& controller_uuid() const override { return controller_; }
  awaitable<ConnectionState> connection_state() override { co_return state; }
  awaitable<std::optional<peer_session::SessionDescription>> remote_description() override { co_return remote; }
  awaitable<common::Result<void>> set_remote_description(peer_session::SessionDescription d) override {
    journal_.push_back("set-remote " + id_ + " " + d.type);
    if (refuse_description) co_return common::fail("description refused");
    remote = std::move(d);
    co_return common::ok();
  }
  awaitable<common::Result<void>> add_ice_candidate(CandidateInit c) override {
    journal_.push_back("add " + id_ + " " + c.candidate);
    added.push_back(c);
    if (c.candidate == "bad") co_return common::fail("bad candidate");
    co_return common::ok();
  }
  void request_keyframe() override { journal_.push_back("keyframe " + id_); }
  peer_session::PendingCandidates& pending_candidates() override { return pending; }
  const SignalingSender& sender() const override { return sender_; }

  ConnectionState state = ConnectionState::new_;
  std::optional<peer_session::SessionDescription> remote;
  bool refuse_description = false;
  std::vector<CandidateInit> added;
  peer_session::PendingCandidates pending;

private:
  Journal& journal_;
  std::string id_;
  std::string controller_;
  SignalingSender sender_;

public:
  const int generation;
};

class FakeOps final : public peer_session::SessionOps, public peer_session::HeldInput {
public:
  explicit FakeOps(Journal& journal) : journal_(journal) {}

  awaitable<common::Result<std::unique_ptr<peer_session::PeerSession>>> start_session(
      signaling::QvTandryStartRemoteResult request, SignalingSender sender) override {
    if (!request.session) co_return common::fail("Missing session grant in qvTandryStartRemoteResult");
    journal_.push_back("start " + request.session->id);
    if (!request.data) co_return common::fail("Missing data in qvTandryStartRemoteResult");
    if (fail_next_start) {
      fail_next_start = false;
      co_return common::fail("ICE servers unavailable");
    }
    co_return std::make_unique<FakeSession>(journal_, request.session->id, request.data->desk_user_uuid,
                                            std::move(sender), ++generation_);
  }
  awaitable<common::Result<void>> send_offer(peer_session::PeerSession& session, SignalingSender sender) override {
    journal_.push_back("offer " + session.session_id());
    offer_senders.push_back(std::move(sender));
    co_return common::fail("offer failed");  // dropped by the loop
  }
  awaitable<void> close_session(peer_session::PeerSession& session) override {
    journal_.push_back("close " + session.session_id());
    if (closes_at_once == 0) co_return;
    // Waits until that many closes have begun: closes one after the other never get there.
    auto begun = closes_begun.subscribe();
    closes_begun.modify([](std::size_t& n) { ++n; });
    (void)co_await begun.wait_for([this](std::size_t n) { return n >= closes_at_once; });
  }
  void release_all() override { journal_.push_back("release-input"); }

  bool fail_next_start = false;
  std::vector<SignalingSender> offer_senders;
  std::size_t closes_at_once = 0;
  common::async::WatchSender<std::size_t> closes_begun = common::async::watch<std::size_t>(0).sender;

private:
  Journal& journal_;
  int generation_ = 0;
};

Json grant(const std::string& id, std::optional<std::string> controller, int code = 0) {
  Json start = {{"code", code},
                {"session", {{"id", id}, {"token", "t"}, {"socketId", "k"}, {"peerId", "p"}, {"offerer", true}}}};
  if (controller) {
    start["data"] = Json::parse(R"({"sender":"s","receiver":"r","roomId":"room","remoteDeskUserUuid":"h",
      "maxBitrate":6000,"maxFramerate":30,"resolutionRatio":1,"audioContentHint":"","videoContentHint":""})");
    start["data"]["deskUserUuid"] = *controller;
  }
  return start;
}

// A HostEvent exactly as the connection would deliver it for that event name and payload.
HostEvent event(const std::string& name, Json payload, SignalingSender sender = {}) {
  auto parsed = socketio_client::parse_event(name, std::move(payload));
  EXPECT_TRUE(parsed.has_value()) << name;
  return HostEvent{std::move(sender), parsed ? *parsed : socketio_client::SignalingEvent{}};
}

Json relay(const std::string& id, const char* member = nullptr, Json value = nullptr) {
  Json r = {{"sessionId", id}};
  if (member) r[member] = std::move(value);
  return {{"data", r}};
}

Json answer_sdp(const char* type = "answer") { return {{"type", type}, {"sdp", "v=0\r\n"}}; }

class EventLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    logs.clear();
  }

  void handle(HostEvent e) {
    sigtest::run(io, [&]() -> awaitable<void> { co_await loop.handle(std::move(e)); });
  }
  FakeSession* session(const std::string& id) { return static_cast<FakeSession*>(loop.find(id)); }
  std::vector<std::string> log_texts(const std::string& logger = "tandry_host") {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.logger == logger) out.push_back(l.level + " " + l.text);
    return out;
  }

  sigtest::LogCapture& logs = sigtest::LogCapture::install();
  boost::asio::io_context io;
  Journal journal;
  FakeOps ops{journal};
  host_signaling::EventLoop loop{ops, ops, "device-uuid"};
};

TEST_F(EventLoopTest, RegisteredLogsTheDeviceAndSocketIdOnly) {
  handle(HostEvent{SignalingSender{}, socketio_client::Registered{"sid-1"}});
  handle(HostEvent{SignalingSender{}, socketio_client::Registered{""}});
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "info Host registered online with signaling server device=device-uuid socket_id=sid-1",
                             "info Host registered online with signaling server device=device-uuid socket_id="}));
  EXPECT_TRUE(journal.empty());
}

TEST_F(EventLoopTest, StartRulesCloseReplacedSessionsBeforeTheNewStart) {
  // Ignored without a log: a failing code, or no grant.
  handle(event("qvTandryStartRemoteResult", grant("s0", "ctl-a", 1)));
  handle(event("qvTandryStartRemoteResult", Json{{"code", 0}, {"data", grant("x", "c")["data"]}}));
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(log_texts().empty());

  handle(event("qvTandryStartRemoteResult", grant("s1", "ctl-a")));
  handle(event("qvTandryStartRemoteResult", grant("s2", "ctl-b")));
  handle(event("qvTandryStartRemoteResult", grant("s3", "")));
  EXPECT_EQ(journal, (Journal{"start s1", "start s2", "start s3"}));
  EXPECT_EQ(loop.session_count(), 3u);

  // The same controller again: its first session is closed (held input released) first.
  journal.clear();
  handle(event("qvTandryStartRemoteResult", grant("s4", "ctl-a")));
  EXPECT_EQ(journal, (Journal{"release-input", "close s1", "start s4"}));
  EXPECT_EQ(loop.find("s1"), nullptr);

  // An empty controller never matches by controller; the same id replaces its session.
  journal.clear();
  const int before = session("s3")->generation;
  handle(event("qvTandryStartRemoteResult", grant("s3", "")));
  EXPECT_EQ(journal, (Journal{"release-input", "close s3", "start s3"}));
  EXPECT_NE(session("s3")->generation, before);
  EXPECT_EQ(loop.session_count(), 3u);

  // Every session whose peer failed goes with the next grant; a connecting one stays.
  session("s2")->state = ConnectionState::failed;
  session("s3")->state = ConnectionState::disconnected;
  session("s4")->state = ConnectionState::connecting;
  journal.clear();
  handle(event("qvTandryStartRemoteResult", grant("s5", "ctl-c")));
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal.back(), "start s5");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "close s2"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "close s3"), 1);
  EXPECT_NE(loop.find("s4"), nullptr);

  auto lines = log_texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info Started WebRTC remote session session_id=s3"), 2);
  EXPECT_EQ(lines.size(), 6u);  // one per start, nothing for the closes
}

TEST_F(EventLoopTest, StartFailuresAreLoggedAndLeaveTheMapAlone) {
  handle(event("qvTandryStartRemoteResult", grant("s1", "ctl-a")));
  session("s1")->state = ConnectionState::closed;
  handle(event("qvTandryStartRemoteResult", grant("s2", "ctl-b")));
  // Without data: the same-id and failed sessions are still closed, then the start fails.
  handle(event("qvTandryStartRemoteResult", grant("s2", std::nullopt)));
  EXPECT_EQ(journal, (Journal{"start s1", "release-input", "close s1", "start s2", "release-input", "close s2",
                              "start s2"}));
  EXPECT_EQ(loop.session_count(), 0u);

  ops.fail_next_start = true;
  handle(event("qvTandryStartRemoteResult", grant("s3", "ctl-c")));
  EXPECT_EQ(loop.session_count(), 0u);
  auto lines = log_texts();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "error Failed to start WebRTC session: Missing data in qvTandryStartRemoteResult session_id=s2");
  EXPECT_EQ(lines[3], "error Failed to start WebRTC session: ICE servers unavailable session_id=s3");
}

TEST_F(EventLoopTest, CandidatesQueueUntilTheAnswerAndThenGoStraightIn) {
  SignalingSender start_sender;
  handle(event("qvTandryStartRemoteResult", grant("s1", "ctl")));
  journal.clear();

  // Before the answer: queued in arrival order, with the record built from the payload.
  handle(event("nativeWebRtcCandidate",
               relay("s1", "candidate", {{"candidate", "c1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 65536},
                                          {"usernameFragment", "uf"}})));
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", "bad"}, {"sdpMLineIndex", 1.0}})));
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", "c3"}, {"sdpMLineIndex", -1},
                                                                  {"sdpMid", 5}})));
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", "c4"}, {"sdpMLineIndex", 1}})));
  // Ignored: empty or missing candidate text, no candidate, unknown session.
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", ""}})));
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"sdpMid", "0"}})));
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", "candidate:plain")));
  handle(event("nativeWebRtcCandidate", relay("s1")));
  handle(event("nativeWebRtcCandidate", relay("nope", "candidate", {{"candidate", "c9"}})));
  EXPECT_TRUE(journal.empty());
  auto* s = session("s1");
  ASSERT_EQ(s->pending.list.size(), 4u);
  EXPECT_EQ(s->pending.list[0], (CandidateInit{"c1", "0", std::nullopt, std::nullopt}));  // above 65535: no index
  EXPECT_EQ(s->pending.list[1], (CandidateInit{"bad", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(s->pending.list[2], (CandidateInit{"c3", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(s->pending.list[3], (CandidateInit{"c4", std::nullopt, 1, std::nullopt}));

  // The answer flushes them in order (a failing one does not stop the rest), then a keyframe.
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", answer_sdp())));
  EXPECT_EQ(journal, (Journal{"set-remote s1 answer", "add s1 c1", "add s1 bad", "add s1 c3", "add s1 c4",
                              "keyframe s1"}));
  EXPECT_TRUE(s->pending.list.empty());
  EXPECT_EQ(log_texts("tandry_host::peer_session"),
            (std::vector<std::string>{"info Applied remote SDP Answer from controller session_id=s1"}));

  // After it: added at once.
  journal.clear();
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", "c5"}})));
  EXPECT_EQ(journal, (Journal{"add s1 c5"}));
  EXPECT_TRUE(s->pending.list.empty());
}

TEST_F(EventLoopTest, UnusableAnswersAreLoggedAndKeepTheSessionWaiting) {
  handle(event("qvTandryStartRemoteResult", grant("s1", "ctl")));
  handle(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", "c1"}})));
  journal.clear();
  // Ignored without a log: no sdp, unknown session.
  handle(event("nativeWebRtcAnswer", relay("s1")));
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", nullptr)));
  handle(event("nativeWebRtcAnswer", relay("other", "sdp", answer_sdp())));
  EXPECT_TRUE(log_texts().size() == 1);  // the start line only

  // Unreadable descriptions and a refused one: a warning each, nothing flushed.
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", {{"sdp", "v=0\r\n"}})));
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", {{"type", "Answer"}, {"sdp", "v=0"}})));
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", "v=0")));
  session("s1")->refuse_description = true;
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", answer_sdp("pranswer"))));
  auto lines = log_texts();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "warning Failed to apply remote SDP answer: missing field `type`");
  EXPECT_EQ(lines[2].rfind("warning Failed to apply remote SDP answer: unknown variant `Answer`", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("warning Failed to apply remote SDP answer: invalid type: string", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "warning Failed to apply remote SDP answer: description refused");
  EXPECT_EQ(journal, (Journal{"set-remote s1 pranswer"}));
  EXPECT_EQ(session("s1")->pending.list.size(), 1u);

  // A usable answer later still flushes.
  session("s1")->refuse_description = false;
  journal.clear();
  handle(event("nativeWebRtcAnswer", relay("s1", "sdp", answer_sdp())));
  EXPECT_EQ(journal, (Journal{"set-remote s1 answer", "add s1 c1", "keyframe s1"}));
}

TEST_F(EventLoopTest, RestartOffersOnTheConnectionThatAsked) {
  auto first = common::async::unbounded_channel<std::string>();
  auto second = common::async::unbounded_channel<std::string>();
  handle(event("qvTandryStartRemoteResult", grant("s1", "ctl"), SignalingSender(first.sender)));
  EXPECT_EQ(session("s1")->sender().send_text("via-start").ok(), true);
  EXPECT_EQ(first.receiver.try_recv().value_or(""), "via-start");

  journal.clear();
  handle(event("nativeWebRtcRestart", relay("s1"), SignalingSender(second.sender)));
  handle(event("nativeWebRtcRestart", relay("unknown"), SignalingSender(second.sender)));
  EXPECT_EQ(journal, (Journal{"offer s1"}));
  ASSERT_EQ(ops.offer_senders.size(), 1u);
  ASSERT_TRUE(ops.offer_senders[0].send_text("via-restart").ok());
  EXPECT_EQ(second.receiver.try_recv().value_or(""), "via-restart");
  EXPECT_EQ(log_texts().size(), 1u);  // a failed offer is dropped without a log
  EXPECT_NE(loop.find("s1"), nullptr);
}

TEST_F(EventLoopTest, SessionEndKeepsAHealthyPeerOnSignalingDisconnectOnly) {
  for (const char* id : {"s1", "s2", "s3"}) handle(event("qvTandryStartRemoteResult", grant(id, id)));
  session("s1")->state = ConnectionState::connected;
  session("s2")->state = ConnectionState::connecting;
  session("s3")->state = ConnectionState::connected;
  logs.clear();
  journal.clear();

  auto ended = [&](const char* id, const char* reason) {
    handle(event("qvTandrySessionEnded", {{"sessionId", id}, {"peerId", "p"}, {"reason", reason}}));
  };
  ended("s1", "peer-disconnected");  // kept
  ended("s2", "peer-disconnected");  // not connected: ended
  ended("s3", "Peer-Disconnected");  // another reason: ended
  ended("s9", "left");                // unknown: nothing at all
  EXPECT_EQ(journal, (Journal{"release-input", "close s2", "release-input", "close s3"}));
  EXPECT_NE(loop.find("s1"), nullptr);
  EXPECT_EQ(loop.session_count(), 1u);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "info Signaling peer disconnected, keeping healthy WebRTC session alive session_id=s1 "
                             "reason=peer-disconnected",
                             "info Remote session ended session_id=s2 reason=peer-disconnected",
                             "info Remote session ended session_id=s3 reason=Peer-Disconnected"}));
}

TEST_F(EventLoopTest, RunHandlesQueuedEventsInOrderUntilTheQueueEnds) {
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  ASSERT_TRUE(tx.send(event("qvTandryStartRemoteResult", grant("s1", "ctl"))).ok());
  // Delivered before the start finished reading: handled after it, so it finds the session.
  ASSERT_TRUE(tx.send(event("nativeWebRtcCandidate", relay("s1", "candidate", {{"candidate", "c1"}}))).ok());
  ASSERT_TRUE(tx.send(event("nativeWebRtcAnswer", relay("s1", "sdp", answer_sdp()))).ok());
  ASSERT_TRUE(tx.send(event("qvTandrySessionEnded", {{"sessionId", "s1"}, {"peerId", "p"}, {"reason", "bye"}})).ok());
  { auto drop = std::move(tx); }
  sigtest::run(io, [&]() -> awaitable<void> { co_await loop.run(std::move(rx)); });
  EXPECT_EQ(journal, (Journal{"start s1", "set-remote s1 answer", "add s1 c1", "keyframe s1", "release-input",
                              "close s1"}));
  EXPECT_EQ(loop.session_count(), 0u);
}

TEST_F(EventLoopTest, AStopClosesEverySessionSideBySideBeforeTheNextEventAndEndsTheLoop) {
  for (const char* id : {"s1", "s2", "s3"}) handle(event("qvTandryStartRemoteResult", grant(id, std::string("ctl-") + id)));
  journal.clear();
  ops.closes_at_once = 3;
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  ASSERT_TRUE(tx.send(event("qvTandryStartRemoteResult", grant("s4", "ctl-s4"))).ok());  // never handled
  auto stop = common::async::watch(false);
  stop.sender.send(true);
  sigtest::run(io, [&]() -> awaitable<void> { co_await loop.run(std::move(rx), stop.sender.subscribe()); }, 10s);
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0], "release-input");
  std::sort(journal.begin() + 1, journal.end());
  EXPECT_EQ(journal, (Journal{"release-input", "close s1", "close s2", "close s3"}));
  EXPECT_EQ(loop.session_count(), 0u);
  EXPECT_EQ(log_texts().back(), "info Host stopping: closing every session sessions=3");
}

TEST_F(EventLoopTest, AStopWhileTheLoopWaitsEndsItAndAStopThatCanNoLongerComeChangesNothing) {
  {
    // Nobody can ask for the stop any more: the loop handles its events until the queue ends.
    auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
    auto stop = common::async::watch(false);
    { auto gone = std::move(stop.sender); }
    ASSERT_TRUE(tx.send(event("qvTandryStartRemoteResult", grant("s1", "ctl-a"))).ok());
    { auto drop = std::move(tx); }
    sigtest::run(io, [&]() -> awaitable<void> { co_await loop.run(std::move(rx), std::move(stop.receiver)); }, 10s);
    EXPECT_EQ(journal, (Journal{"start s1"}));
  }
  // The queue stays open and empty: only the stop ends the loop.
  journal.clear();
  auto [tx, rx] = common::async::unbounded_channel<HostEvent>();
  auto stop = common::async::watch(false);
  sigtest::run(io, [&]() -> awaitable<void> {
    boost::asio::post(io, [&] { stop.sender.send(true); });
    co_await loop.run(std::move(rx), stop.sender.subscribe());
  }, 10s);
  EXPECT_EQ(journal, (Journal{"release-input", "close s1"}));
  EXPECT_EQ(loop.session_count(), 0u);
  (void)tx;
}

}  // namespace
