#include "common/core/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

namespace random = common::random;

TEST(Random, UuidsAreVersion4AndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = random::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  const std::array<std::uint8_t, 16> fixed = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                              0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  EXPECT_EQ(random::uuid_text(fixed), "123e4567-e89b-12d3-a456-426614174000");
}

TEST(Random, HexAndBytes) {
  for (std::size_t n : {0u, 1u, 4u, 32u}) {
    const auto h = random::hex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(random::hex(32), random::hex(32));
  EXPECT_EQ(random::bytes(1000).size(), 1000u);

  // Every bit position is set at least once over many draws (catches a stuck or zeroed source).
  std::uint64_t any = 0;
  for (int i = 0; i < 64; ++i) any |= random::u64();
  EXPECT_EQ(any, ~std::uint64_t{0});
  std::array<std::uint8_t, 300> big{};
  ASSERT_TRUE(random::fill(big).ok());
  EXPECT_GT(std::set<std::uint8_t>(big.begin(), big.end()).size(), 100u);
}

}  // namespace
