// Received RTCP compound packets: whatever the bytes, parsing ends, and every
// NACK it expands stays within what the packet can describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "common/rtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto packets = rtc::rtcp::parse(std::span<const std::uint8_t>(data, size));
  std::size_t nack_sequences = 0;
  for (const auto& p : packets)
    if (const auto* nack = std::get_if<rtc::rtcp::Nack>(&p)) nack_sequences += nack->sequences.size();
  // Each 4-byte NACK item names at most 17 sequence numbers.
  if (nack_sequences > (size / 4) * 17) std::abort();
  return 0;
}
