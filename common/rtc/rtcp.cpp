#include "common/rtc/rtcp.hpp"

namespace rtc::rtcp {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

}  // namespace

std::vector<Packet> parse(std::span<const std::uint8_t> data) {
  std::vector<Packet> out;
  std::size_t off = 0;
  while (data.size() - off >= 4) {
    const std::uint8_t* h = data.data() + off;
    if ((h[0] >> 6) != 2) break;
    const unsigned count = h[0] & 0x1f;
    const unsigned type = h[1];
    const std::size_t length = (std::size_t(be16(h + 2)) + 1) * 4;
    if (length > data.size() - off) break;
    const std::uint8_t* body = h + 4;
    const std::size_t body_len = length - 4;

    if (type == 201) {  // receiver report
      if (body_len < 4 + std::size_t(count) * 24) break;
      ReceiverReport rr;
      rr.sender_ssrc = be32(body);
      for (unsigned i = 0; i < count; ++i) {
        const std::uint8_t* b = body + 4 + i * 24;
        ReportBlock blk;
        blk.ssrc = be32(b);
        blk.fraction_lost = b[4];
        std::uint32_t lost = (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
        blk.cumulative_lost = (lost & 0x800000) ? std::int32_t(lost | 0xff000000u) : std::int32_t(lost);
        blk.highest_sequence = be32(b + 8);
        blk.jitter = be32(b + 12);
        blk.last_sr = be32(b + 16);
        blk.delay_since_last_sr = be32(b + 20);
        rr.blocks.push_back(blk);
      }
      out.emplace_back(std::move(rr));
    } else if (type == 205 || type == 206) {  // transport / payload-specific feedback
      if (body_len < 8) break;
      const std::uint32_t sender = be32(body), media = be32(body + 4);
      const std::uint8_t* fci = body + 8;
      const std::size_t fci_len = body_len - 8;
      if (type == 205 && count == 1) {
        Nack n{sender, media, {}};
        for (std::size_t i = 0; i + 4 <= fci_len; i += 4) {
          const std::uint16_t pid = be16(fci + i), blp = be16(fci + i + 2);
          n.sequences.push_back(pid);
          for (unsigned bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit)) n.sequences.push_back(std::uint16_t(pid + bit + 1));
        }
        out.emplace_back(std::move(n));
      } else if (type == 206 && count == 1) {
        out.emplace_back(Pli{sender, media});
      } else if (type == 206 && count == 4) {
        Fir f{sender, {}};
        for (std::size_t i = 0; i + 8 <= fci_len; i += 8) f.entries.emplace_back(be32(fci + i), fci[i + 4]);
        out.emplace_back(std::move(f));
      } else if (type == 206 && count == 15 && fci_len >= 8 && fci[0] == 'R' && fci[1] == 'E' &&
                 fci[2] == 'M' && fci[3] == 'B') {
        const unsigned num = fci[4];
        const unsigned exp = fci[5] >> 2;
        const std::uint64_t mantissa =
            (std::uint64_t(fci[5] & 0x03) << 16) | (std::uint64_t(fci[6]) << 8) | fci[7];
        if (fci_len < 8 + std::size_t(num) * 4) break;
        Remb r{sender, exp >= 46 ? UINT64_MAX : (mantissa << exp), {}};
        for (unsigned i = 0; i < num; ++i) r.ssrcs.push_back(be32(fci + 8 + i * 4));
        out.emplace_back(std::move(r));
      }
    }
    off += length;
  }
  return out;
}

}  // namespace rtc::rtcp
