// The control channel's frames: reading text frames, reassembly, splitting outbound text and
// the binary chunk header. No waiting here: the send routines are in framing.cpp.
#include "bridge/workspace/connection/framing.hpp"

#include <algorithm>

#include "common/core/text.hpp"
#include "common/json/value.hpp"

namespace bridge::connection {

namespace {

using common::Result;

void append_number(std::string& out, std::uint64_t n) { out += std::to_string(n); }

}  // namespace

Result<TextFrame> TextFrame::from_json(std::string_view text) {
  auto parsed = common::json::parse_json_value(text);
  if (!parsed.ok()) return parsed.error();
  const Value& v = *parsed;
  if (!v.is_array() || v.size() != 4 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned() ||
      !v[2].is_number_unsigned() || !v[3].is_string())
    return common::fail("expected a frame [id, index, count, data]");
  TextFrame f;
  f.id = v[0].get<std::uint64_t>();
  f.index = v[1].get<std::uint64_t>();
  f.count = v[2].get<std::uint64_t>();
  f.data = v[3].get<std::string>();
  return f;
}

std::string write_frame(std::uint64_t id, std::uint64_t index, std::uint64_t count, std::string_view data) {
  std::string out;
  out.reserve(std::max<std::size_t>(128, data.size() + 40));
  out += '[';
  append_number(out, id);
  out += ',';
  append_number(out, index);
  out += ',';
  append_number(out, count);
  out += ',';
  out += common::json::write(Value(std::string(data)));
  out += ']';
  return out;
}

Result<std::optional<Value>> FrameAssembler::push(std::string_view frame_text) {
  auto parsed = TextFrame::from_json(frame_text);
  if (!parsed.ok()) return parsed.error();
  TextFrame& f = *parsed;
  if (f.count == 0 || f.count > kMaxFrameCount) return common::fail("invalid frame");
  if (common::text::utf16_length(f.data) > kMaxFrameUnits) return common::fail("invalid frame");
  if (f.index != 0 && !open_) return common::fail("missing frame");
  if (f.index == 0 && open_) return common::fail("interleaved frame");
  const bool opening = f.index == 0;
  const std::uint64_t id = opening ? f.id : id_;
  const std::uint64_t next = opening ? 0 : next_;
  const std::uint64_t count = opening ? f.count : count_;
  if (f.id != id || f.index != next || f.count != count) return common::fail("frame order");
  const std::size_t held = opening ? 0 : buffer_.size();
  if (held + f.data.size() > kMaxInboundMessage) return common::fail("message size");
  if (opening) {
    open_ = true;
    id_ = id;
    count_ = count;
    buffer_.clear();
  }
  buffer_ += f.data;
  next_ = f.index + 1;
  if (next_ < count_) return std::optional<Value>();
  std::string text = std::move(buffer_);
  buffer_ = {};
  open_ = false;
  next_ = 0;
  auto value = common::json::parse_json_value(text);
  if (!value.ok()) return value.error();
  return std::optional<Value>(std::move(*value));
}

Result<std::vector<std::string_view>> split_text(std::string_view text) {
  if (text.size() > kMaxOutboundMessage) return common::fail("outbound message size");
  std::vector<std::string_view> pieces;
  std::size_t start = 0, units = 0, i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t u = bytes == 4 ? 2 : 1;
    if (units + u > kMaxFrameUnits) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += u;
    i = std::min(text.size(), i + bytes);
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::array<std::uint8_t, kChunkHeader> chunk_header(std::uint64_t id, std::uint32_t index, std::uint32_t count) {
  std::array<std::uint8_t, kChunkHeader> h{};
  const std::uint32_t fields[3] = {std::uint32_t(id & 0xFFFFFFFFu), index, count};
  for (int f = 0; f < 3; ++f)
    for (int b = 0; b < 4; ++b) h[std::size_t(f * 4 + b)] = std::uint8_t(fields[f] >> (24 - 8 * b));
  return h;
}

}  // namespace bridge::connection
