// TURN TCP URLs and the stream framing of STUN and ChannelData messages.
#include "common/turn/turn.hpp"

#include <cstdio>

namespace turn {

namespace {

constexpr std::string_view kScheme = "turn:";
constexpr std::string_view kQuery = "?transport=tcp";

// A decimal unsigned 16-bit number: digits with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return std::uint16_t(value);
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint16_t((b[at] << 8) | b[at + 1]);
}

bool has_cookie(std::span<const std::uint8_t> b) {
  return b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

common::Error invalid_data(const char* text) { return common::Error(text); }

}  // namespace

std::optional<Target> parse_tcp_url(std::string_view url, PortSplit split) {
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const auto q = rest.find('?');
  if (q == std::string_view::npos || rest.substr(q) != kQuery) return std::nullopt;
  const std::string_view hostpart = rest.substr(0, q);
  if (hostpart.empty()) return std::nullopt;

  if (hostpart.front() == '[') {
    const auto close = hostpart.find("]:", 1);
    if (close != std::string_view::npos) {
      const auto host = hostpart.substr(1, close - 1);
      auto port = parse_port(hostpart.substr(close + 2));
      if (host.empty() || !port) return std::nullopt;
      return Target{std::string(host), *port};
    }
    if (hostpart.size() < 3 || hostpart.back() != ']') return std::nullopt;
    return Target{std::string(hostpart.substr(1, hostpart.size() - 2)), kDefaultPort};
  }

  const auto colon = split == PortSplit::first_colon ? hostpart.find(':') : hostpart.rfind(':');
  if (colon == std::string_view::npos) return Target{std::string(hostpart), kDefaultPort};
  if (colon == 0) return std::nullopt;
  auto port = parse_port(hostpart.substr(colon + 1));
  if (!port) return std::nullopt;
  return Target{std::string(hostpart.substr(0, colon)), *port};
}

std::string local_url(std::uint16_t port) { return "turn:127.0.0.1:" + std::to_string(port); }

common::Result<std::vector<std::uint8_t>> frame_datagram(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n <= 3) return invalid_data("TURN datagram is too short");
  const std::size_t length = be16(d, 2);
  switch (d[0] >> 6) {
    case 0: {
      if (n < 20 || length % 4 != 0 || !has_cookie(d)) return invalid_data("TURN STUN header is incomplete");
      if (n < 20 + length) return invalid_data("TURN STUN datagram is short");
      return std::vector<std::uint8_t>(d.begin(), d.begin() + std::ptrdiff_t(20 + length));
    }
    case 1: {
      if (n < 4 + length) return invalid_data("TURN ChannelData datagram is short");
      std::vector<std::uint8_t> out;
      const std::size_t padding = (4 - length % 4) % 4;
      out.reserve(4 + length + padding);
      out.assign(d.begin(), d.begin() + std::ptrdiff_t(4 + length));
      out.resize(4 + length + padding, 0);
      return out;
    }
    default:
      return invalid_data("TURN datagram is neither STUN nor ChannelData");
  }
}

FrameSpan peek_frame(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 4) return {};
  const std::size_t length = be16(b, 2);
  switch (b[0] >> 6) {
    case 0:
      if (n < 20) return {};
      if (length % 4 != 0 || !has_cookie(b)) return {Take::invalid, 0, 0};
      if (n < 20 + length) return {};
      return {Take::frame, 20 + length, 20 + length};
    case 1: {
      const std::size_t padded = 4 + length + (4 - length % 4) % 4;
      if (n < padded) return {};
      return {Take::frame, 4 + length, padded};
    }
    default:
      return {Take::invalid, 0, 0};
  }
}

TakeFrameResult take_frame(std::vector<std::uint8_t>& pending) {
  const FrameSpan f = peek_frame(pending);
  if (f.take != Take::frame) return {f.take, {}};
  TakeFrameResult out{Take::frame, std::vector<std::uint8_t>(pending.begin(), pending.begin() + std::ptrdiff_t(f.size))};
  pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(f.consumed));
  return out;
}

WarningLatch& process_latch() {
  static WarningLatch latch;
  return latch;
}

void write_warning_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void warn_unavailable_once(const Settings& settings) {
  WarningLatch& latch = settings.latch ? *settings.latch : process_latch();
  if (latch.fire() && settings.warn) settings.warn(kUnavailableWarning);
}

}  // namespace turn
