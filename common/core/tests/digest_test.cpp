#include "common/core/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// FIPS 180-2 vectors, plus a digest taken over parts that must equal the one
// over their concatenation wherever the cut falls.
TEST(Digest, Sha256MatchesKnownVectors) {
  struct Case {
    std::string bytes, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::sha256_hex(c.bytes), c.hex);
    const std::string raw = common::sha256(c.bytes);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), std::stoul(c.hex.substr(0, 2), nullptr, 16));
  }
}

TEST(Digest, PartsDigestAsTheirConcatenation) {
  const std::string whole = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{28}, whole.size()}) {
    const std::string_view view(whole);
    EXPECT_EQ(common::sha256_hex({view.substr(0, cut), view.substr(cut)}), common::sha256_hex(whole)) << cut;
  }
}

}  // namespace
