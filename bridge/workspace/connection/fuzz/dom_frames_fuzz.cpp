// The DOM control channel's framing. The first byte picks what the rest is:
//   0  inbound text frames, one per line, pushed through one assembler in order;
//   1  a JSON message sent as text frames and read back by the assembler;
//   2  a binary message sent as chunks, each header read back the way the viewer reads it.
// Inbound frames end in a message or an error with a reason; what is sent comes back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/workspace/connection/framing.hpp"
#include "bridge/workspace/connection/fuzz/dom_frames_send.hpp"
#include "common/json/value.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void inbound_frames(std::string_view rest) {
  bridge::connection::FrameAssembler assembler;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto pushed = assembler.push(line);
    if (!pushed.ok()) {
      check(!pushed.error().message().empty());
      continue;
    }
    // A complete message leaves the assembler idle; a partial one leaves it open.
    check(assembler.idle() == pushed->has_value());
  }
}

void sent_text(std::string_view rest) {
  auto value = common::json::parse_json_value(rest);
  if (!value.ok()) return;
  const auto channel = dom_frames_fuzz::send_json(7, *value);
  check(channel.ok && channel.next_id == 8 && !channel.texts.empty());
  bridge::connection::FrameAssembler assembler;
  for (std::size_t i = 0; i < channel.texts.size(); ++i) {
    auto pushed = assembler.push(channel.texts[i]);
    check(pushed.ok());
    check(pushed->has_value() == (i + 1 == channel.texts.size()));
    if (pushed->has_value()) check(**pushed == *value);
  }
}

void sent_binary(std::string_view rest) {
  // Two bytes of length scale (the message is the rest repeated to that length) and the rest.
  if (rest.size() < 3) return;
  const std::size_t length = (std::size_t(std::uint8_t(rest[0])) << 8 | std::uint8_t(rest[1])) * 97 % 40000 + 1;
  rest.remove_prefix(2);
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = std::uint8_t(rest[i % rest.size()]);
  const auto channel = dom_frames_fuzz::send_binary(0x1'0000'0003, bytes);
  check(channel.ok && channel.next_id == 0x1'0000'0004);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < channel.chunks.size(); ++i) {
    const auto& chunk = channel.chunks[i];
    check(chunk.size() > bridge::connection::kChunkHeader && chunk.size() <= bridge::connection::kChunkHeader + bridge::connection::kChunkPayload);
    check(read_be32(chunk.data()) == 3 && read_be32(chunk.data() + 4) == i &&
          read_be32(chunk.data() + 8) == channel.chunks.size());
    joined.insert(joined.end(), chunk.begin() + bridge::connection::kChunkHeader, chunk.end());
  }
  check(joined == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: inbound_frames(rest); break;
    case 1: sent_text(rest); break;
    default: sent_binary(rest); break;
  }
  return 0;
}
