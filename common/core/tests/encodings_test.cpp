#include "common/core/encodings.hpp"

#include <gtest/gtest.h>

namespace {

namespace enc = common::encoding;

TEST(Encoding, Base64RoundTripsAgainstKnownVectors) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\x00\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(enc::base64url_encode(c.bytes), c.url);
    auto s = enc::base64_decode(c.standard);
    ASSERT_TRUE(s.ok()) << c.standard << ": " << s.error().message();
    EXPECT_EQ(*s, c.bytes);
    auto u = enc::base64url_decode(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(*u, c.bytes);
  }
}

TEST(Encoding, StrictDecodersRefuseNonCanonicalText) {
  const char* url_refused[] = {
      "Zg==",   // padding
      "Zg=",    // padding
      "Z",      // 4k+1 symbols
      "Zm9vY",  // 4k+1 symbols
      "Zh",     // unused low bits set
      "Zm9",    // the canonical form is Zm8
      "Zm+v",   // standard alphabet symbol
      "Zm/v",
      "Zm 9v",  // white space
      "Zm9v\n",
      "Zm\xC3\xA9v",
  };
  for (const char* t : url_refused) EXPECT_FALSE(enc::base64url_decode(t).ok()) << t;

  const char* standard_refused[] = {
      "Zg",      // padding missing
      "Zm8",     // padding missing
      "Zh==",    // unused low bits set
      "Zm9=",    // unused low bits set
      "Z===",    // too much padding
      "Zg=A",    // padding inside
      "=Zg=",
      "Zm-v",    // URL-safe symbol
      "Zm9v Zg==",
      "Zm9v\r\n",
  };
  for (const char* t : standard_refused) EXPECT_FALSE(enc::base64_decode(t).ok()) << t;
}

TEST(Encoding, PercentEncodingLeavesOnlyUnreserved) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"@&#+=/ ?%", "%40%26%23%2B%3D%2F%20%3F%25"},
      {"\xE6\x96\x87\xE6\xA1\xA3", "%E6%96%87%E6%A1%A3"},  // 文档
      {"My App", "My%20App"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc::percent_encode(c.in), c.out);
}

TEST(Encoding, Hex) {
  EXPECT_EQ(enc::hex_encode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  auto d = enc::hex_decode("0001aBFf");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, std::string("\x00\x01\xAB\xFF", 4));
  for (const char* bad : {"0", "abc", "0g", " 00", "0x00"}) EXPECT_FALSE(enc::hex_decode(bad).ok()) << bad;
}

}  // namespace
