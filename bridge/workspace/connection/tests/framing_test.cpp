// Framing limits and the candidate log, without a browser: the assembler's checks in order, the
// splitting of outbound text, chunking, back-pressure and deadlines against a channel stand-in.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "bridge/formats/log.hpp"
#include "bridge/workspace/connection/candidates.hpp"
#include "bridge/workspace/connection/framing.hpp"
#include "common/async/notify.hpp"
#include "common/async/task.hpp"
#include "common/core/log.hpp"
#include "common/json/value.hpp"
#include "tests/support/run.hpp"

namespace {

using bridge::connection::FrameAssembler;
using bridge::connection::write_frame;
using namespace std::chrono_literals;

std::string frame(std::uint64_t id, std::uint64_t index, std::uint64_t count, std::string_view data) {
  return write_frame(id, index, count, data);
}

std::string astral(std::size_t n) {  // n characters above U+FFFF, 2 UTF-16 units each
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
  return s;
}

TEST(dom_framing, AssemblerChecksEachFrameInOrder) {
  struct Step {
    std::string text;
    const char* error;  // nullptr: accepted
    bool complete;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string quoted_8000 = "\"" + std::string(7998, 'a') + "\"";  // 8000 units of JSON text
  const Case cases[] = {
      {"one frame", {{"[7,0,1,\"{}\"]", nullptr, true}}},
      {"whitespace around the elements", {{" [ 7 , 0 , 1 , \"[1]\" ] \n", nullptr, true}}},
      {"not an array", {{"{\"a\":1}", "expected a frame [id, index, count, data]", false}}},
      {"three elements", {{"[1,0,1]", "expected a frame [id, index, count, data]", false}}},
      {"negative id", {{"[-1,0,1,\"1\"]", "expected a frame [id, index, count, data]", false}}},
      {"count 0", {{"[1,0,0,\"1\"]", "invalid frame", false}}},
      {"count 8193", {{"[1,0,8193,\"1\"]", "invalid frame", false}}},
      {"count 8192", {{"[1,0,8192,\"1\"]", nullptr, false}}},
      {"data of 8000 units", {{frame(1, 0, 1, quoted_8000), nullptr, true}}},
      {"data of 8001 units", {{frame(1, 0, 1, quoted_8000 + " "), "invalid frame", false}}},
      {"4000 astral characters", {{frame(1, 0, 2, astral(4000)), nullptr, false}}},
      {"4001 astral characters", {{frame(1, 0, 2, astral(4001)), "invalid frame", false}}},
      {"index 1 first", {{"[1,1,2,\"1\"]", "missing frame", false}}},
      {"interleaved then resumed",
       {{"[1,0,2,\"[1,\"]", nullptr, false}, {"[2,0,1,\"3\"]", "interleaved frame", false}, {"[1,1,2,\"2]\"]", nullptr, true}}},
      {"skipped index", {{"[1,0,3,\"[\"]", nullptr, false}, {"[1,2,3,\"]\"]", "frame order", false}}},
      {"other id", {{"[1,0,2,\"[\"]", nullptr, false}, {"[2,1,2,\"]\"]", "frame order", false}}},
      {"other count", {{"[1,0,2,\"[\"]", nullptr, false}, {"[1,1,3,\"]\"]", "frame order", false}}},
      {"not JSON once joined", {{"[1,0,2,\"{\"]", nullptr, false}, {"[1,1,2,\"x\"]", "*", false}, {"[3,0,1,\"2\"]", nullptr, true}}},
  };
  for (const auto& c : cases) {
    FrameAssembler a;
    for (const auto& s : c.steps) {
      auto r = a.push(s.text);
      if (!s.error) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->has_value(), s.complete) << c.name;
      } else {  // NOLINT
        ASSERT_FALSE(r.ok()) << c.name;
        if (std::string(s.error) != "*") {
          EXPECT_EQ(r.error().message(), s.error) << c.name;
        }
      }
    }
  }
  FrameAssembler a;
  auto r = a.push("[7,0,1,\"{}\"]");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, common::json::Value::object());
  EXPECT_TRUE(a.idle());
}

TEST(dom_framing, InboundMessageSizeLimit) {
  // A JSON string of exactly the limit, in frames of 8000 bytes, and one byte more.
  for (std::size_t extra : {0, 1}) {
    const std::size_t total = bridge::connection::kMaxInboundMessage + extra;
    std::string text = "\"" + std::string(total - 2, 'x') + "\"";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += 8000) pieces.push_back(text.substr(at, 8000));
    FrameAssembler a;
    common::Result<std::optional<common::json::Value>> last = std::optional<common::json::Value>();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      last = a.push(frame(5, i, pieces.size(), pieces[i]));
      if (!last.ok()) break;
    }
    if (extra == 0) {
      ASSERT_TRUE(last.ok()) << last.error().message();
      EXPECT_TRUE(last->has_value());
    } else {
      ASSERT_FALSE(last.ok());
      EXPECT_EQ(last.error().message(), "message size");
      EXPECT_FALSE(a.idle()) << "a refused frame leaves the message open";
    }
  }
}

TEST(dom_framing, SplitsOutboundText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> units;  // UTF-16 units of each piece
  };
  const Case cases[] = {
      {"empty", "", {0}},
      {"8000 units", std::string(8000, 'a'), {8000}},
      {"8001 units", std::string(8001, 'a'), {8000, 1}},
      {"astral across the boundary", std::string(7999, 'a') + astral(1), {7999, 2}},
      {"two-byte characters", [] { std::string s; for (int i = 0; i < 8001; ++i) s += "\xC3\xA9"; return s; }(), {8000, 1}},
  };
  for (const auto& c : cases) {
    auto pieces = bridge::connection::split_text(c.text);
    ASSERT_TRUE(pieces.ok()) << c.name;
    std::string joined;
    for (auto p : *pieces) joined += p;
    EXPECT_EQ(joined, c.text) << c.name;
    ASSERT_EQ(pieces->size(), c.units.size()) << c.name;
    for (std::size_t i = 0; i < c.units.size(); ++i) {
      std::size_t u = 0;
      for (unsigned char ch : (*pieces)[i]) u += (ch & 0xC0) != 0x80 ? ((ch >= 0xF0) ? 2 : 1) : 0;
      EXPECT_EQ(u, c.units[i]) << c.name << " piece " << i;
    }
  }
  std::string at_limit(bridge::connection::kMaxOutboundMessage, 'a');
  EXPECT_TRUE(bridge::connection::split_text(at_limit).ok());
  at_limit += 'a';
  auto over = bridge::connection::split_text(at_limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "outbound message size");
  EXPECT_EQ(frame(3, 0, 1, ""), "[3,0,1,\"\"]");
  EXPECT_EQ(frame(18446744073709551615ull, 2, 9, "{\"a\":\"\\\"\"}"), "[18446744073709551615,2,9,\"{\\\"a\\\":\\\"\\\\\\\"\\\"}\"]");
}

std::string message_of(const common::Result<void>& r) { return r.ok() ? std::string() : r.error().message(); }

struct ChunkCase {
  std::size_t size;
  std::uint32_t chunks;
  std::size_t last;
};
const ChunkCase kChunkCases[] = {{8000, 1, 8000}, {8001, 2, 1}, {bridge::connection::kMaxOutboundMessage, 4195, 2432}};

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 31);
  return bytes;
}

// A channel stand-in: records what is sent; its buffer drains when told to, and
// it signals room when told to.
class FakeChannel : public bridge::connection::Channel {
public:
  bool open = true;
  std::uint64_t buffered = 0;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
  bool closed = false;
  bool is_open() const override { return open; }
  std::uint64_t buffered_amount() const override { return buffered; }
  boost::asio::awaitable<void> room_signal() override { return room.notified(); }
  common::async::Notify room;
  std::optional<std::string> refusal;  // the stack's error for every send
  common::Result<void> send_text(std::string_view t) override {
    if (refusal) return common::fail(*refusal);
    texts.emplace_back(t);
    return {};
  }
  common::Result<void> send_binary(std::span<const std::uint8_t> b) override {
    if (refusal) return common::fail(*refusal);
    binaries.emplace_back(b.begin(), b.end());
    return {};
  }
  void close() override { closed = true; }
};

void check_chunks(const FakeChannel& ch, std::uint64_t id, const ChunkCase& c, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(ch.binaries.size(), c.chunks);
  EXPECT_EQ(ch.binaries.back().size(), 12 + c.last);
  const auto h = bridge::connection::chunk_header(id, c.chunks - 1, c.chunks);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), ch.binaries.back().begin()));
  std::vector<std::uint8_t> joined;
  for (const auto& b : ch.binaries) joined.insert(joined.end(), b.begin() + 12, b.end());
  EXPECT_EQ(joined, bytes);
}

TEST(dom_framing, SendsJsonAndBinaryWithIdsChunksAndBackPressure) {
  boost::asio::io_context io;
  test_support::run(io, [&]() -> boost::asio::awaitable<void> {
    FakeChannel ch;
    std::uint64_t next = 0;
    const common::json::Value ready = {{"type", "ready"}};
    const common::json::Value x("x");
    auto sent_ready = co_await bridge::connection::send_json(ch, next, ready);
    EXPECT_TRUE(sent_ready.ok());
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(ch.texts, std::vector<std::string>{"[0,0,1,\"{\\\"type\\\":\\\"ready\\\"}\"]"});

    for (const auto& c : kChunkCases) {
      ch.binaries.clear();
      const auto bytes = numbered(c.size);
      const auto id = next;
      EXPECT_TRUE((co_await bridge::connection::send_binary(ch, next, bytes)).ok());
      EXPECT_EQ(next, id + 1);
      check_chunks(ch, id, c, bytes);
    }
    const auto before = next;
    const std::vector<std::uint8_t> none;
    auto empty = co_await bridge::connection::send_binary(ch, next, none);
    EXPECT_EQ(message_of(empty), "binary message size");
    std::vector<std::uint8_t> over(bridge::connection::kMaxOutboundMessage + 1);
    auto too_big = co_await bridge::connection::send_binary(ch, next, over);
    EXPECT_EQ(message_of(too_big), "binary message size");
    EXPECT_EQ(next, before) << "a failed message takes no id";

    // A full buffer: the frame waits; a short frame deadline fails it; a closed channel fails at once.
    bridge::connection::SendLimits quick{.frame = 50ms, .message = 200ms};
    ch.texts.clear();
    ch.buffered = bridge::connection::kMaxBuffered + 1;
    auto late = co_await bridge::connection::send_json(ch, next, x, quick);
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), common::ErrorKind::timed_out);
    EXPECT_TRUE(ch.texts.empty());
    const std::vector<std::uint8_t> ten(10, 1);
    auto late_binary = co_await bridge::connection::send_binary(ch, next, ten, quick);
    EXPECT_EQ(late_binary.error().kind(), common::ErrorKind::timed_out);
    EXPECT_EQ(next, before);
    ch.open = false;
    auto closed = co_await bridge::connection::send_json(ch, next, x, quick);
    EXPECT_EQ(message_of(closed), "channel closed");
    // At the limit exactly there is room.
    ch.open = true;
    ch.buffered = bridge::connection::kMaxBuffered;
    auto at_limit = co_await bridge::connection::send_json(ch, next, x, quick);
    EXPECT_TRUE(at_limit.ok());
  }, 30s);
}

boost::asio::awaitable<common::Result<void>> send_x(FakeChannel& ch, std::uint64_t& next) {
  co_return co_await bridge::connection::send_json(ch, next, common::json::Value("x"));
}

// A frame held back by a full buffer goes out on the channel's signal, not before: a signal
// while the buffer is still full is not room, and a signal of a closed channel fails the frame.
TEST(dom_framing, AFullBufferHoldsTheFrameUntilTheRoomSignal) {
  boost::asio::io_context io;
  test_support::run(io, [&]() -> boost::asio::awaitable<void> {
    FakeChannel ch;
    std::uint64_t next = 0;
    ch.buffered = bridge::connection::kMaxBuffered + 1;
    auto waiting = common::async::spawn(io.get_executor(), send_x(ch, next), "send");
    co_await test_support::yield();
    ch.room.notify_one();  // still full
    co_await test_support::yield();
    EXPECT_FALSE(waiting.is_finished());
    ch.buffered = bridge::connection::kMaxBuffered;
    ch.room.notify_one();
    auto sent = co_await waiting.join();
    EXPECT_TRUE(sent.ok());
    EXPECT_EQ(ch.texts.size(), 1u);

    ch.buffered = bridge::connection::kMaxBuffered + 1;
    auto closing = common::async::spawn(io.get_executor(), send_x(ch, next), "send");
    co_await test_support::yield();
    EXPECT_FALSE(closing.is_finished());
    ch.open = false;
    ch.room.notify_one();
    auto closed = co_await closing.join();
    EXPECT_EQ(message_of(closed), "channel closed");
    EXPECT_EQ(ch.texts.size(), 1u);
  }, 30s);
}

bridge::connection::CandidateRecord host(int n) {
  return {"candidate:" + std::to_string(n) + " 1 udp 2122260223 198.18.0.1 " + std::to_string(40000 + n) + " typ host",
          "0", 0, "ufrag"};
}
bridge::connection::CandidateRecord relay(int n) {
  return {"candidate:r" + std::to_string(n) + " 1 udp 41885439 198.18.0.1 " + std::to_string(50000 + n) +
              " typ relay raddr 0.0.0.0 rport 0",
          "0", 0, "ufrag"};
}

// A message that cannot be sent is one warning with the channel, the message's type and its size
// in bytes; its content stays out of the log.
TEST(dom_framing, AFailedSendIsLoggedWithoutItsContent) {
  std::ostringstream out;
  common::log::init(std::string(bridge::log::kDefaultFilter), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  boost::asio::io_context io;
  test_support::run(io, [&]() -> boost::asio::awaitable<void> {
    FakeChannel ch;
    ch.refusal = "cannot send on the data channel";
    std::uint64_t next = 3;
    const common::json::Value page = {{"type", "dom-event"}, {"text", "secret page text"}};
    EXPECT_FALSE((co_await bridge::connection::send_json(ch, next, page)).ok());
    const std::vector<std::uint8_t> packet(20000, 'S');
    EXPECT_FALSE((co_await bridge::connection::send_binary(ch, next, packet)).ok());
    ch.refusal.reset();
    ch.open = false;
    ch.buffered = bridge::connection::kMaxBuffered + 1;
    EXPECT_FALSE((co_await bridge::connection::send_json(ch, next, common::json::Value("secret"))).ok());
    EXPECT_EQ(next, 3u);
  }, 30s);
  std::istringstream lines(out.str());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(line.find(' ') + 1));
  const std::string text_bytes = std::to_string(common::json::write(common::json::Value{{"type", "dom-event"}, {"text", "secret page text"}}).size());
  EXPECT_EQ(seen, (std::vector<std::string>{
      "warni orvella_desktop: Data channel send failed channel=ov-control-v1 type=dom-event bytes=" + text_bytes +
          " error=cannot send on the data channel",
      "warni orvella_desktop: Data channel send failed channel=ov-control-v1 type=binary bytes=20000 "
      "error=cannot send on the data channel",
      "warni orvella_desktop: Data channel send failed channel=ov-control-v1 type=json bytes=8 error=channel closed"}));
}

TEST(dom_candidates, RelayRuleAndOfferedPlaces) {
  struct Line {
    const char* line;
    bool relay;
  };
  for (const auto& l : std::initializer_list<Line>{
           {"candidate:1 1 udp 1 1.2.3.4 5 typ relay", true},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr relay", false},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ Relay", false},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ", false},
           {"candidate:1 1 udp 1 1.2.3.4 5 relay", false},
           {"candidate:1\t1 udp 1 1.2.3.4 5 typ\trelay", true},
           {"candidate:1 1 udp 1 1.2.3.4 5   typ   relay", true},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ\xC2\xA0relay", true},
           {"candidate:1 1 udp 1 1.2.3.4 5 typ host typ relay", false},
       })
    EXPECT_EQ(bridge::connection::is_relay_candidate(l.line), l.relay) << l.line;

  // Duplicates and near-duplicates.
  bridge::connection::CandidateLog log(false);
  log.record_candidate(host(1));
  log.record_candidate(host(1));
  auto other_ufrag = host(1);
  other_ufrag.username_fragment = "other";
  auto no_mid = host(1);
  no_mid.sdp_mid.reset();
  log.record_candidate(other_ufrag);
  log.record_candidate(no_mid);
  EXPECT_EQ(log.snapshot().size(), 3u);
  EXPECT_EQ(log.seen().size(), 3u);
  // Each of the four fields counts, and an optional one absent differs from one present.
  const auto with = [](auto change) { auto r = host(1); change(r); return r; };
  for (const auto& differs : {with([](auto& r) { r.candidate += " "; }), with([](auto& r) { r.sdp_mid = "1"; }),
                              with([](auto& r) { r.sdp_mline_index = 1; }), with([](auto& r) { r.sdp_mline_index.reset(); }),
                              with([](auto& r) { r.username_fragment = ""; }), with([](auto& r) { r.username_fragment.reset(); })})
    EXPECT_FALSE(bridge::connection::candidates_equal(host(1), differs)) << differs.candidate;
  EXPECT_TRUE(bridge::connection::candidates_equal(no_mid, with([](auto& r) { r.sdp_mid.reset(); })));

  // Without an expected relay: the first 32 distinct of any type.
  bridge::connection::CandidateLog plain(false);
  for (int i = 0; i < 40; ++i) plain.record_candidate(host(i));
  EXPECT_EQ(plain.snapshot().size(), 32u);
  EXPECT_EQ(plain.snapshot().back(), host(31));

  // A relay expected: 40 host candidates leave 31 offered; the relay takes the 32nd place.
  bridge::connection::CandidateLog expecting(true);
  for (int i = 0; i < 40; ++i) expecting.record_candidate(host(i));
  EXPECT_EQ(expecting.snapshot().size(), 31u);
  EXPECT_FALSE(expecting.has_relay_candidate());
  expecting.record_candidate(relay(1));
  EXPECT_EQ(expecting.snapshot().size(), 32u);
  EXPECT_EQ(expecting.snapshot().back(), relay(1));
  expecting.record_candidate(relay(2));
  EXPECT_EQ(expecting.snapshot().size(), 32u);
  EXPECT_TRUE(expecting.has_relay_candidate());

  // A relay first: the others fill the list to 32.
  bridge::connection::CandidateLog relay_first(true);
  relay_first.record_candidate(relay(1));
  for (int i = 0; i < 40; ++i) relay_first.record_candidate(host(i));
  EXPECT_EQ(relay_first.snapshot().size(), 32u);

  // Seen stops taking non-relay records at 64 but always takes relay records.
  bridge::connection::CandidateLog full(false);
  for (int i = 0; i < 70; ++i) full.record_candidate(host(i));
  EXPECT_EQ(full.seen().size(), 64u);
  EXPECT_FALSE(full.has_relay_candidate());
  full.record_candidate(relay(1));
  EXPECT_EQ(full.seen().size(), 65u);
  EXPECT_TRUE(full.has_relay_candidate());
}

}  // namespace
