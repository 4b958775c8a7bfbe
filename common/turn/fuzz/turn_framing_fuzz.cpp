// TURN over TCP framing. The first byte picks what the rest is:
//   0  a datagram from the ICE agent: framed for TCP, then read back from a stream;
//   1  bytes from the TURN server's TCP stream, in reads of the size the second byte gives:
//      the same messages come out, in order, however the reads cut the stream;
//   2  an ICE server URL: a bridged target written back as a URL reads as the same target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/turn/turn.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void datagram(std::span<const std::uint8_t> d) {
  auto framed = turn::frame_datagram(d);
  if (!framed.ok()) {
    check(!framed.error().message().empty());
    return;
  }
  check(framed->size() % 4 == 0 || (d[0] >> 6) == 0);
  Bytes pending = *framed;
  auto taken = turn::take_frame(pending);
  check(taken.take == turn::Take::frame && pending.empty());
  check(taken.frame.size() <= d.size() && std::equal(taken.frame.begin(), taken.frame.end(), d.begin()));
}

// Every message at the front of `pending`, and whether the stream went invalid.
bool drain(Bytes& pending, std::vector<Bytes>& out) {
  for (;;) {
    const auto span = turn::peek_frame(pending);
    auto taken = turn::take_frame(pending);
    check(taken.take == span.take);
    if (taken.take == turn::Take::invalid) return false;
    if (taken.take == turn::Take::need_more) return true;
    check(taken.frame.size() == span.size && span.consumed >= span.size && span.consumed - span.size < 4);
    // What the server sent frames again to the same number of stream bytes.
    auto again = turn::frame_datagram(taken.frame);
    check(again.ok() && again->size() == span.consumed);
    out.push_back(std::move(taken.frame));
  }
}

void stream(std::span<const std::uint8_t> rest) {
  if (rest.empty()) return;
  const std::size_t cut = std::size_t(rest[0]) + 1;
  rest = rest.subspan(1);
  Bytes whole(rest.begin(), rest.end());
  std::vector<Bytes> at_once;
  const bool valid_at_once = drain(whole, at_once);

  Bytes pending;
  std::vector<Bytes> in_reads;
  bool valid = true;
  for (std::size_t at = 0; at < rest.size() && valid; at += cut) {
    const auto piece = rest.subspan(at, std::min(cut, rest.size() - at));
    pending.insert(pending.end(), piece.begin(), piece.end());
    valid = drain(pending, in_reads);
  }
  check(valid == valid_at_once && in_reads == at_once);
  if (valid) check(pending == whole);
}

void url(std::string_view text) {
  for (auto split : {turn::PortSplit::first_colon, turn::PortSplit::last_colon}) {
    auto target = turn::parse_tcp_url(text, split);
    if (!target) continue;
    check(!target->host.empty());
    // A host that holds "]:" (only the desktop's split at the last colon lets one through) has
    // no written form of its own; it fails at name resolution.
    if (target->host.find("]:") != std::string::npos) continue;
    const bool bracket = target->host.find(':') != std::string::npos || target->host.front() == '[';
    const std::string host = bracket ? "[" + target->host + "]" : target->host;
    const std::string again = "turn:" + host + ":" + std::to_string(target->port) + "?transport=tcp";
    check(turn::parse_tcp_url(again, split) == target);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: datagram(rest); break;
    case 1: stream(rest); break;
    default: url(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())); break;
  }
  return 0;
}
