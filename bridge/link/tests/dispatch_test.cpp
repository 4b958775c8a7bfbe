#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/link/gateway/dispatch.hpp"
#include "bridge/link/tests/doubles.hpp"
#include "common/async/timer.hpp"
#include "tests/support/eventually.hpp"

namespace bridge {
namespace {

using namespace link_test;
using common::json::Uuid;
using gateway::Request;

Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

const Uuid kReq1 = uuid("11111111-1111-4111-8111-111111111111");
const Uuid kReq2 = uuid("22222222-2222-4222-8222-222222222222");
const Uuid kStreamA = uuid("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const Uuid kStreamB = uuid("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
const std::string kKey(64, 'c');

Value parse(const std::string& text) { return common::json::parse_json_value(text).value(); }

// The session commands the dispatch is expected to push: the same types the sessions take.
session::formats::Command discover(bool refresh, const Uuid& catalog) { return session::formats::DiscoverApps{refresh, catalog}; }
session::formats::Command open(const Uuid& id, std::string application) {
  return session::formats::ApplicationOpen{id, std::move(application), session::formats::ApplicationMode::stream};
}
session::formats::Command input(const Uuid& id, Value command) { return session::formats::ApplicationInput{id, std::move(command)}; }
session::formats::Command detach(const Uuid& id) { return session::formats::ApplicationDetach{id}; }

class BridgeLinkDispatch : public ::testing::Test {
protected:
  BridgeLinkDispatch()
      : starter_(std::make_shared<FakeStarter>()),
        dom_(std::make_shared<FakeDomServer>()),
        sessions_(session::gateway::Sessions::create(io_.get_executor(), starter_, dom_, {}, "/tmp/data", "stun:s:3478",
                                            limits())),
        channel_(common::async::bounded_channel<Value>(gateway::kOutboxCapacity)) {}

  static gateway::Limits limits() {
    gateway::Limits l;
    l.dom_close = std::chrono::milliseconds(200);
    l.reply = std::chrono::milliseconds(200);
    return l;
  }

  // Runs one command; gives the failure sentence, or "" on success.
  std::string handle(const Uuid& request_id, gateway::Command command) {
    Request r{request_id, std::move(command)};
    auto result = run(io_, gateway::handle_command(r, sessions_, channel_.sender));
    return result.ok() ? std::string() : result.error().message();
  }
  std::string handle_json(const Uuid& request_id, const std::string& command) {
    return handle(request_id, gateway::Command::deserialize(command).value());
  }
  std::optional<Value> queued() {
    auto v = channel_.receiver.try_recv();
    return v;
  }
  std::vector<session::formats::Command>& pushed() { return starter_->log->pushed; }

  asio::io_context io_;
  std::shared_ptr<FakeStarter> starter_;
  std::shared_ptr<FakeDomServer> dom_;
  session::gateway::Sessions sessions_;
  common::async::Bounded<Value> channel_;
};

TEST_F(BridgeLinkDispatch, DiscoveryIsOneAtATimeAndBusyKeepsItPending) {
  EXPECT_EQ(handle(kReq1, gateway::Discover{true}), "");
  ASSERT_EQ(pushed().size(), 1u);
  EXPECT_EQ(pushed()[0], discover(true, kReq1));
  EXPECT_EQ(handle(kReq2, gateway::Discover{false}), gateway::kDiscoveryPending);

  sessions_.pending_discovery.reset();
  starter_->log->capacity = 1;
  EXPECT_EQ(handle(kReq2, gateway::Discover{false}), gateway::kBusy);
  EXPECT_EQ(handle(kReq2, gateway::Discover{false}), gateway::kDiscoveryPending);
  EXPECT_FALSE(queued());
}

TEST_F(BridgeLinkDispatch, OpenInputAndDetachFollowTheStreamOwners) {
  EXPECT_EQ(handle(kReq1, gateway::Open{kStreamA, "app.one"}), "");
  EXPECT_EQ(pushed().back(), open(kStreamA, "app.one"));
  EXPECT_EQ(handle(kReq2, gateway::Open{kStreamA, "app.one"}), gateway::kOpening);

  // The open's answer is still pending, so the window is busy.
  const auto resize = parse(R"({"type":"resize-window","width":800,"height":600})");
  EXPECT_EQ(handle(kReq2, gateway::Input{kStreamA, "app.one", resize}), gateway::kWindowBusy);
  sessions_.pending_replies.clear();
  EXPECT_EQ(handle(kReq2, gateway::Input{kStreamA, "app.one", parse(R"({"type":"click"})")}), gateway::kResizeOnly);
  EXPECT_EQ(handle(kReq2, gateway::Input{kStreamA, "app.two", resize}), gateway::kStaleStream);
  EXPECT_EQ(handle(kReq2, gateway::Input{kStreamB, "app.one", resize}), gateway::kStaleStream);
  EXPECT_EQ(handle(kReq2, gateway::Input{kStreamA, "app.one", resize}), "");
  EXPECT_EQ(pushed().back(), input(kStreamA, resize));
  EXPECT_EQ(handle(kReq1, gateway::Input{kStreamA, "app.one", resize}), gateway::kWindowBusy);

  // A second stream of the same application detaches the first one.
  const auto before = pushed().size();
  EXPECT_EQ(handle(kReq1, gateway::Open{kStreamB, "app.one"}), "");
  ASSERT_EQ(pushed().size(), before + 2);
  EXPECT_EQ(pushed()[before], detach(kStreamA));
  EXPECT_EQ(pushed()[before + 1], open(kStreamB, "app.one"));
  EXPECT_FALSE(sessions_.stream_owners.contains(kStreamA));
  EXPECT_FALSE(sessions_.pending_replies.contains(kStreamA));
  EXPECT_EQ(sessions_.stream_owners.at(kStreamB), "app.one");

  // Detach answers at once, whether or not anything matched.
  const auto pushes = pushed().size();
  EXPECT_EQ(handle(kReq2, gateway::Detach{kStreamA, "app.one"}), "");
  EXPECT_EQ(pushed().size(), pushes);
  auto answer = queued();
  ASSERT_TRUE(answer);
  EXPECT_EQ(common::json::write(*answer), R"({"requestId":"22222222-2222-4222-8222-222222222222","result":{"messages":[]}})");
  EXPECT_EQ(handle(kReq2, gateway::Detach{kStreamB, "app.one"}), "");
  ASSERT_EQ(pushed().size(), pushes + 1);
  EXPECT_EQ(pushed().back(), detach(kStreamB));
  EXPECT_TRUE(sessions_.stream_owners.empty());
  // The pending reply of the detached stream is left alone.
  EXPECT_TRUE(sessions_.pending_replies.contains(kStreamB));
}

TEST_F(BridgeLinkDispatch, RefusedOpenKeepsWhatWasRecorded) {
  starter_->log->capacity = 0;
  EXPECT_EQ(handle(kReq1, gateway::Open{kStreamA, "app.one"}), gateway::kBusy);
  EXPECT_EQ(sessions_.stream_owners.at(kStreamA), "app.one");
  EXPECT_TRUE(sessions_.pending_replies.contains(kStreamA));
}

TEST_F(BridgeLinkDispatch, DomOffersAreCheckedStartedAndClosed) {
  auto offer = [&](std::string key, std::size_t offer_size, const Uuid& id = kStreamA) {
    return gateway::DomOffer{id, "app.one", std::string(offer_size, 'o'), members::Secret(std::move(key)), {}};
  };
  EXPECT_EQ(handle(kReq1, offer(std::string(64, 'C'), 10)), gateway::kInvalidDomOffer);
  EXPECT_EQ(handle(kReq1, offer(std::string(63, 'c'), 10)), gateway::kInvalidDomOffer);
  EXPECT_EQ(handle(kReq1, offer(kKey, gateway::kMaxOffer + 1)), gateway::kInvalidDomOffer);
  EXPECT_TRUE(sessions_.dom_connections.empty());
  EXPECT_EQ(handle(kReq1, offer(kKey, gateway::kMaxOffer)), "");
  EXPECT_EQ(handle(kReq2, offer(kKey, 10)), gateway::kDomExists);
  EXPECT_EQ(sessions_.stream_owners.at(kStreamA), "app.one");
  EXPECT_EQ(sessions_.dom_tasks.size(), 1u);

  // The task answers its own request.
  run(io_, [&]() -> asio::awaitable<void> {
    auto v = co_await channel_.receiver.recv();
    EXPECT_EQ(common::json::write(*v),
              R"({"requestId":"11111111-1111-4111-8111-111111111111","result":{"answer":"v=0 answer","candidates":[{"candidate":"candidate:1","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"u"}]}})");
  }());

  EXPECT_EQ(handle(kReq2, gateway::DomClose{kStreamA, "app.one"}), "");
  EXPECT_TRUE(sessions_.dom_connections.empty());
  EXPECT_FALSE(sessions_.stream_owners.contains(kStreamA));
  EXPECT_TRUE(queued());
  run(io_, gateway::drain_dom_tasks(sessions_.dom_tasks));
}

TEST_F(BridgeLinkDispatch, ADomConnectionThatDoesNotCloseKeepsItsStream) {
  dom_->hang = true;
  EXPECT_EQ(handle(kReq1, gateway::DomOffer{kStreamA, "app.one", "sdp", members::Secret(kKey), {}}), "");
  EXPECT_EQ(handle(kReq2, gateway::DomClose{kStreamA, "app.one"}), gateway::kDomStillClosing);
  EXPECT_EQ(sessions_.stream_owners.at(kStreamA), "app.one");
  ASSERT_TRUE(sessions_.dom_connections.contains(kStreamA));
  EXPECT_FALSE(sessions_.dom_connections.at(kStreamA).close);
  // Opening the same application waits again, without firing anything, and fails the same way.
  EXPECT_EQ(handle(kReq2, gateway::Open{kStreamB, "app.one"}), gateway::kDomStillClosing);
  EXPECT_FALSE(sessions_.stream_owners.contains(kStreamB));
  sessions_.dom_tasks.abort_all();
  run(io_, gateway::drain_dom_tasks(sessions_.dom_tasks));
  EXPECT_TRUE(sessions_.dom_tasks.empty());
}

TEST_F(BridgeLinkDispatch, DirectAnswersAndTheRefusedFolderCommand) {
  EXPECT_EQ(handle_json(kReq1, R"({"type":"open-workspace-folder","id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","applicationId":"x","space":"team","path":"/p"})"),
            gateway::kNoWorkspaceFolder);
  EXPECT_TRUE(pushed().empty());
  EXPECT_TRUE(sessions_.stream_owners.empty());
  EXPECT_FALSE(queued());
  EXPECT_EQ(handle(kReq2, gateway::Paired{}), "");
  auto answer = queued();
  ASSERT_TRUE(answer);
  EXPECT_EQ(common::json::write(*answer), R"({"requestId":"22222222-2222-4222-8222-222222222222","result":{"messages":[]}})");
}

TEST(BridgeLinkIce, ServerRules) {
  using gateway::IceServer;
  auto server = [](std::vector<std::string> urls, std::optional<std::string> user = {},
                   std::optional<std::string> cred = {}) {
    IceServer s;
    s.urls = std::move(urls);
    if (user) s.username = *user;
    if (cred) s.credential = members::Secret(*cred);
    return s;
  };
  const std::pair<IceServer, std::string_view> cases[] = {
      {server({"stun:stun.example.com:3478"}), ""},
      {server({"stun:stun.example.com:3478"}, "u"), gateway::kIceCredentials},
      {server({"turn:turn.example.com:3478?transport=tcp"}, "u", "p"), ""},
      {server({"turn:turn.example.com:3478?transport=udp"}, "u", "p"), ""},
      {server({"turn:turn.example.com:3478?transport=sctp"}, "u", "p"), gateway::kIceUrl},
      {server({"turn:turn.example.com:3478"}), gateway::kIceCredentials},
      {server({"turns:turn.example.com:443"}, std::string(257, 'u'), "p"), gateway::kIceCredentials},
      {server({"turns:turn.example.com:443"}, std::string(256, 'u'), "p"), ""},
      {server({"turn:t.example.com"}, "u", ""), gateway::kIceCredentials},
      {server({}), gateway::kIceUrlCount},
      {server({"stun:a", "stun:b", "stun:c", "stun:d", "stun:e"}), gateway::kIceUrlCount},
      {server({"stun:a", "stun:b", "stun:c", "stun:d"}), ""},
      {server({"stun:stun.example.com:0"}), gateway::kIceUrl},
      {server({"stun:stun.example.com/path"}), gateway::kIceUrl},
      {server({"stun:user@stun.example.com"}), gateway::kIceUrl},
      {server({"stun:stun.example.com#x"}), gateway::kIceUrl},
      {server({"stun:stun example.com"}), gateway::kIceUrl},
      {server({"stun:stun\u3000example.com"}), gateway::kIceUrl},
      {server({"http:stun.example.com"}), gateway::kIceUrl},
      {server({"stunstun.example.com"}), gateway::kIceUrl},
      {server({"stun:" + std::string(508, 'a')}), gateway::kIceUrl},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(s.urls.empty() ? std::string("(none)") : s.urls[0]);
    auto r = gateway::parse_ice_servers(s);
    if (want.empty()) EXPECT_TRUE(r.ok()) << r.error().message();
    else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), want);
    }
  }
  // A host the URL parser refuses gives the parser's own failure.
  auto bad = gateway::parse_ice_servers(server({"stun:[::1"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message(), gateway::kIceUrl);
}

TEST(BridgeLinkReply, ClosedOrFullQueuesDropTheAnswer) {
  asio::io_context io;
  {
    auto [tx, rx] = common::async::bounded_channel<Value>(1);
    rx.close();
    const auto limit = std::chrono::milliseconds(2000);
    const auto start = std::chrono::steady_clock::now();
    run(io, gateway::reply(tx, kReq1, gateway::empty_result(), limit));
    // Dropped at once, not after the send's limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::min<std::chrono::steady_clock::duration>(test_support::scaled(std::chrono::milliseconds(1000)),
                                                            limit - std::chrono::milliseconds(500)));
  }
  {
    auto [tx, rx] = common::async::bounded_channel<Value>(1);
    ASSERT_EQ(tx.try_send(Value(1)), common::async::TrySend::sent);
    const auto start = std::chrono::steady_clock::now();
    run(io, gateway::reply(tx, kReq1, gateway::empty_result(), std::chrono::milliseconds(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(rx.try_recv(), Value(1));
    EXPECT_FALSE(rx.try_recv());
  }
}

TEST(BridgeLinkTasks, DrainTakesOutEveryEndIncludingFailures) {
  asio::io_context io;
  gateway::TaskSet tasks(io.get_executor());
  run(io, gateway::drain_dom_tasks(tasks));
  tasks.spawn([]() -> asio::awaitable<Uuid> { co_return kStreamA; }());
  tasks.spawn([]() -> asio::awaitable<Uuid> {
    throw std::runtime_error("boom");
    co_return kStreamB;
  }());
  std::vector<bool> oks;
  run(io, [&]() -> asio::awaitable<void> {
    while (!tasks.empty()) oks.push_back((co_await tasks.join_next()).ok());
  }());
  std::sort(oks.begin(), oks.end());
  EXPECT_EQ(oks, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace bridge
