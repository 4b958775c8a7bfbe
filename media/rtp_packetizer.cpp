#include "media/rtp_packetizer.hpp"

#include <algorithm>

#include "media/convert.hpp"

namespace media {

std::vector<std::uint8_t> RtpPacket::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(12 + payload.size());
  out.push_back(0x80);
  out.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F)));
  out.push_back(static_cast<std::uint8_t>(sequence >> 8));
  out.push_back(static_cast<std::uint8_t>(sequence));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ssrc >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::uint32_t duration_ticks(FrameDuration duration) {
  const double seconds =
      static_cast<double>(duration.seconds) + static_cast<double>(duration.nanoseconds) / 1e9;
  const double ticks = std::clamp(seconds * 90000.0, 0.0, 4294967295.0);
  const auto whole = static_cast<std::uint32_t>(ticks);
  return whole <= 1 ? 1 : whole;
}

namespace {

RtpPacket make_packet(std::uint8_t payload_type, std::uint16_t& sequence, std::uint32_t timestamp) {
  RtpPacket p;
  p.payload_type = payload_type;
  p.sequence = sequence++;
  p.timestamp = timestamp;
  return p;
}

// Reads a LEB128 value of at most 8 bytes at `pos`; returns the number of bytes or 0
// when it does not end inside the data within 8 bytes.
std::size_t read_leb128(std::span<const std::uint8_t> data, std::size_t pos, std::uint64_t& value) {
  value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (pos + i >= data.size()) return 0;
    const std::uint8_t b = data[pos + i];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return i + 1;
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> av1_elements(std::span<const std::uint8_t> data) {
  std::vector<std::vector<std::uint8_t>> elements;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t h = data[pos];
    if (h & 0x80) break;
    const std::size_t header_len = (h & 0x04) ? 2 : 1;
    if (pos + header_len > data.size()) break;
    std::size_t payload = pos + header_len;
    std::size_t end = data.size();
    if (h & 0x02) {
      std::uint64_t size = 0;
      const std::size_t n = read_leb128(data, payload, size);
      if (n == 0) break;
      payload += n;
      if (size > data.size() - payload) break;
      end = payload + static_cast<std::size_t>(size);
    }
    const unsigned type = (h >> 3) & 0x0F;
    if (type != 2 && type != 8 && type != 15) {
      std::vector<std::uint8_t> e;
      e.reserve(header_len + (end - payload));
      e.push_back(static_cast<std::uint8_t>(h & 0x7D));
      if (header_len == 2) e.push_back(data[pos + 1]);
      e.insert(e.end(), data.begin() + static_cast<std::ptrdiff_t>(payload),
               data.begin() + static_cast<std::ptrdiff_t>(end));
      elements.push_back(std::move(e));
    }
    pos = end;
  }
  if (elements.empty()) {
    // Nothing usable: send the frame whole as one element. Clearing the size flag
    // also takes the size bytes out, or the receiver would read them as payload.
    std::vector<std::uint8_t> e(data.begin(), data.end());
    const std::uint8_t h = e[0];
    e[0] = static_cast<std::uint8_t>(h & ~0x02);
    if (h & 0x02) {
      const std::size_t at = (h & 0x04) ? 2 : 1;
      std::size_t n = 0;
      while (at + n < e.size() && n < 8) {
        const bool more = (e[at + n] & 0x80) != 0;
        ++n;
        if (!more) break;
      }
      e.erase(e.begin() + static_cast<std::ptrdiff_t>(std::min(at, e.size())),
              e.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, e.size())));
    }
    elements.push_back(std::move(e));
  }
  return elements;
}

}  // namespace

std::vector<RtpPacket> packetize_av1(Av1RtpState& state, std::span<const std::uint8_t> data,
                                     FrameDuration duration, bool is_keyframe) {
  std::vector<RtpPacket> packets;
  if (data.empty()) return packets;
  const bool keyframe = is_keyframe || av1_is_keyframe(data);
  constexpr std::size_t kFragment = kMaxRtpPayload - 1;
  for (const auto& element : av1_elements(data)) {
    const std::size_t count = std::max<std::size_t>(1, (element.size() + kFragment - 1) / kFragment);
    for (std::size_t i = 0; i < count; ++i) {
      RtpPacket p = make_packet(kAv1PayloadType, state.sequence, state.timestamp);
      std::uint8_t agg = 0x10;
      if (i > 0) agg |= 0x80;
      if (i + 1 < count) agg |= 0x40;
      if (packets.empty() && keyframe) agg |= 0x08;
      const std::size_t from = i * kFragment;
      const std::size_t to = std::min(element.size(), from + kFragment);
      p.payload.reserve(1 + to - from);
      p.payload.push_back(agg);
      p.payload.insert(p.payload.end(), element.begin() + static_cast<std::ptrdiff_t>(from),
                       element.begin() + static_cast<std::ptrdiff_t>(to));
      packets.push_back(std::move(p));
    }
  }
  packets.back().marker = true;
  state.timestamp += duration_ticks(duration);
  return packets;
}

namespace {

bool vp9_is_keyframe(std::span<const std::uint8_t> data) {
  const std::uint8_t b = data[0];
  if ((b >> 6) != 2) return false;
  const unsigned profile = (((b >> 4) & 1u) << 1) | ((b >> 5) & 1u);
  const unsigned show_existing = profile == 3 ? (b >> 2) & 1u : (b >> 3) & 1u;
  const unsigned frame_type = profile == 3 ? (b >> 1) & 1u : (b >> 2) & 1u;
  if (show_existing) return false;
  return frame_type == 0;
}

}  // namespace

std::vector<RtpPacket> packetize_vp9(Vp9RtpState& state, std::span<const std::uint8_t> data,
                                     FrameDuration duration, bool is_keyframe) {
  std::vector<RtpPacket> packets;
  if (data.empty()) return packets;
  const bool keyframe = is_keyframe || vp9_is_keyframe(data);
  const std::size_t descriptor = keyframe ? 3 : 4;
  const std::size_t chunk = kMaxRtpPayload - descriptor;
  const std::size_t count = (data.size() + chunk - 1) / chunk;
  for (std::size_t i = 0; i < count; ++i) {
    RtpPacket p = make_packet(kVp9PayloadType, state.sequence, state.timestamp);
    std::uint8_t b0 = 0x90;  // I and F
    if (!keyframe) b0 |= 0x40;
    if (i == 0) b0 |= 0x08;
    if (i + 1 == count) b0 |= 0x04;
    const std::size_t from = i * chunk;
    const std::size_t to = std::min(data.size(), from + chunk);
    p.payload.reserve(descriptor + to - from);
    p.payload.push_back(b0);
    p.payload.push_back(static_cast<std::uint8_t>(0x80 | (state.picture_id >> 8)));
    p.payload.push_back(static_cast<std::uint8_t>(state.picture_id & 0xFF));
    if (!keyframe) p.payload.push_back(0x02);
    p.payload.insert(p.payload.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(to));
    packets.push_back(std::move(p));
  }
  packets.back().marker = true;
  state.timestamp += duration_ticks(duration);
  state.picture_id = static_cast<std::uint16_t>((state.picture_id + 1) & 0x7FFF);
  return packets;
}

namespace {

// The NAL units of an Annex B stream, without start codes or trailing zero bytes.
std::vector<std::span<const std::uint8_t>> annexb_units(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::span<const std::uint8_t>> units;
  if (starts.empty()) {
    if (!data.empty()) units.push_back(data);
    return units;
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
    while (end > starts[k] && data[end - 1] == 0) --end;
    if (end > starts[k]) units.push_back(data.subspan(starts[k], end - starts[k]));
  }
  return units;
}

}  // namespace

std::vector<RtpPacket> packetize_h264(H264RtpState& state, std::span<const std::uint8_t> data,
                                      FrameDuration duration) {
  std::vector<RtpPacket> packets;
  const auto units = annexb_units(data);
  if (units.empty()) return packets;
  constexpr std::size_t kFragment = kMaxRtpPayload - 2;
  for (const auto unit : units) {
    if (unit.size() <= kMaxRtpPayload) {
      RtpPacket p = make_packet(kH264PayloadType, state.sequence, state.timestamp);
      p.payload.assign(unit.begin(), unit.end());
      packets.push_back(std::move(p));
      continue;
    }
    const std::uint8_t header = unit[0];
    const auto body = unit.subspan(1);
    const std::size_t count = (body.size() + kFragment - 1) / kFragment;
    for (std::size_t i = 0; i < count; ++i) {
      RtpPacket p = make_packet(kH264PayloadType, state.sequence, state.timestamp);
      const std::size_t from = i * kFragment;
      const std::size_t to = std::min(body.size(), from + kFragment);
      p.payload.reserve(2 + to - from);
      p.payload.push_back(static_cast<std::uint8_t>((header & 0xE0) | 28));
      p.payload.push_back(static_cast<std::uint8_t>((i == 0 ? 0x80 : 0) |
                                                    (i + 1 == count ? 0x40 : 0) | (header & 0x1F)));
      p.payload.insert(p.payload.end(), body.begin() + static_cast<std::ptrdiff_t>(from),
                       body.begin() + static_cast<std::ptrdiff_t>(to));
      packets.push_back(std::move(p));
    }
  }
  packets.back().marker = true;
  state.timestamp += duration_ticks(duration);
  return packets;
}

}  // namespace media
