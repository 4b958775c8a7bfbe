#include "common/core/text.hpp"

#include <gtest/gtest.h>

namespace {

namespace text = common::text;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid multi-byte kept
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                            // U+10FFFF
      {R + "x", R + "x"},                                                    // a real U+FFFD stays one
      {"\xF0\x80\x80", R + R + R},                                           // bad second byte of F0
      {"\xE0\xA0", R},                                                       // truncated, one subpart
      {"\xF4\x90\x80\x80", R + R + R + R},                                   // above U+10FFFF
      {"\xED\xA0\x80", R + R + R},                                           // surrogate
      {"\xC0\xAF", R + R},                                                   // overlong lead
      {"\xE0\x80\xAF", R + R + R},                                           // overlong
      {"a\xF1\x80\x80" "b", "a" + R + "b"},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"Hello \xF0\x90\x80World", "Hello " + R + "World"},
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(text::is_valid_utf8(text::decode_utf8_lossy(c.in)));
  }
}

TEST(Text, Utf16Conversions) {
  EXPECT_EQ(text::from_utf16_lossy(u"a\U0001F600\u00E9"), "a\xF0\x9F\x98\x80\xC3\xA9");
  const std::u16string lone_high = {u'a', char16_t(0xD800), u'b'};
  const std::u16string lone_low_then_pair = {char16_t(0xDC00), char16_t(0xD83D), char16_t(0xDE00)};
  const std::u16string high_at_end = {u'x', char16_t(0xD83D)};
  EXPECT_EQ(text::from_utf16_lossy(lone_high), "a" + R + "b");
  EXPECT_EQ(text::from_utf16_lossy(lone_low_then_pair), R + "\xF0\x9F\x98\x80");
  EXPECT_EQ(text::from_utf16_lossy(high_at_end), "x" + R);
  EXPECT_EQ(text::to_utf16("a\xF0\x9F\x98\x80\xC3\xA9"), u"a\U0001F600\u00E9");
  EXPECT_EQ(text::to_utf16("a\xFF"), u"a\uFFFD");
}

TEST(Text, CountsAndCutsNeverSplitACharacter) {
  const std::string s = "a\xE2\x82\xAC\xF0\x9F\x98\x80" "b";  // a € 😀 b: 4 scalars, 5 units
  EXPECT_EQ(text::scalar_count(s), 4u);
  EXPECT_EQ(text::utf16_length(s), 5u);
  EXPECT_EQ(text::utf16_length("x\xFF"), 2u);  // a malformed byte counts as one U+FFFD

  struct Case {
    std::size_t n;
    std::string by_scalars, by_units;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\xE2\x82\xAC", "a\xE2\x82\xAC"},
      {3, "a\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xE2\x82\xAC"},  // one unit left: the pair stays out whole
      {4, s, "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {5, s, s},
      {99, s, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::cut_to_scalars(s, c.n), c.by_scalars) << c.n;
    EXPECT_EQ(text::cut_to_utf16(s, c.n), c.by_units) << c.n;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"\xE3\x80\x80 x y\xC2\xA0\xE2\x80\xA9", "x y", "x y\xC2\xA0\xE2\x80\xA9", "\xE3\x80\x80 x y"},
      {"\xC2\x85" "a\xE2\x80\x8A", "a", "a\xE2\x80\x8A", "\xC2\x85" "a"},  // U+0085, U+200A
      {"\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF", "\xE2\x80\x8B" "a\xEF\xBB\xBF",
       "\xE2\x80\x8B" "a\xEF\xBB\xBF"},  // U+200B and U+FEFF are not white space
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},  // nor U+180E
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
  for (char32_t c : {U'\u1680', U'\u2000', U'\u2028', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, LowerCasing) {
  EXPECT_EQ(text::ascii_lower("HeLLo \xC3\x84\xC3\x96 123"), "hello \xC3\x84\xC3\x96 123");  // Ä Ö kept
  EXPECT_TRUE(text::equals_ascii_case_insensitive("SCREEN", "screen"));
  EXPECT_FALSE(text::equals_ascii_case_insensitive("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(text::equals_ascii_case_insensitive("app", "apps"));

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xC3\x84\xC3\x96\xC3\x9C Abc", "\xC3\xA4\xC3\xB6\xC3\xBC abc"},     // ÄÖÜ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\x91\xCE\xA3 \xCE\xA3", "\xCE\xB1\xCF\x82 \xCF\x83"},              // ΑΣ Σ
      {"\xC4\xB0", "i\xCC\x87"},                                               // İ lowers to two
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                            // ẞ
      {"\xE6\x96\x87\xE6\xA1\xA3", "\xE6\x96\x87\xE6\xA1\xA3"},                // 文档 unchanged
      {"A\xFF", "a" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
}

}  // namespace
