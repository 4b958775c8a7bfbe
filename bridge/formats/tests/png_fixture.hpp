// PNG files changed chunk by chunk for the tests of image checks: padded to an
// exact size with a text chunk, or with their image data made invalid while
// every CRC stays right.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::png_fixture {

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A "tEXt" chunk right after IHDR brings the file to exactly `total` bytes.
inline std::string padded(std::string png, std::size_t total) {
  const std::size_t overhead = 12 + 8;  // chunk frame and the keyword "Comment" with its NUL
  if (total < png.size() + overhead) {
    ADD_FAILURE() << "the PNG is already " << png.size() << " bytes";
    return png;
  }
  const std::string text = std::string("Comment\0", 8) + std::string(total - png.size() - overhead, 'x');
  png.insert(33, chunk("tEXt", text));
  EXPECT_EQ(png.size(), total);
  return png;
}

// The first IDAT's deflate data made invalid (a block of the reserved type),
// its CRC kept right so that only decoding the image data finds the fault.
inline std::string corrupt_idat(std::string png) {
  const auto at = png.find("IDAT");
  EXPECT_NE(at, std::string::npos);
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(png[at - 4])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(png[at - 3])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(png[at - 2])} << 8) |
                               static_cast<unsigned char>(png[at - 1]);
  png[at + 4 + 2] = '\xff';  // after the two-byte zlib header: final block, type 3
  png.replace(at + 4 + length, 4, be32(crc32(std::string_view(png).substr(at, 4 + length))));
  return png;
}

}  // namespace bridge::png_fixture
