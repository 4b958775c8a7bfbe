#include "platform/clipboard_text.hpp"

#include <gtest/gtest.h>

#include "common/core/text.hpp"

namespace tandry_platform {
namespace {

std::string block_of(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(ClipboardText, BlockTable) {
  struct {
    const char* name;
    std::u16string units;
    std::optional<std::string> text;
  } cases[] = {
      {"plain", u"hello", "hello"},
      {"stops_at_nul", std::u16string(u"ab\0cd", 5), "ab"},
      {"leading_nul_is_empty_text", std::u16string(u"\0x", 2), ""},
      {"no_nul_takes_all", u"xyz", "xyz"},
      {"lone_high_surrogate", std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},
      {"lone_low_surrogate", std::u16string{char16_t(0xDC00), u'z'}, "\xEF\xBF\xBDz"},
      {"pair_kept", u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_text_from_block(block_of(c.units)), c.text) << c.name;
}

TEST(ClipboardText, BlockUnderTwoBytesIsNoText) {
  EXPECT_EQ(clipboard_text_from_block(""), std::nullopt);
  EXPECT_EQ(clipboard_text_from_block("a"), std::nullopt);
  // An odd trailing byte is not a unit.
  EXPECT_EQ(clipboard_text_from_block(std::string("a\0b", 3)), "a");
}

TEST(ClipboardText, LongAsciiIsCutTo128KiB) {
  const std::u16string units(600'000, u'A');
  const auto text = clipboard_text_from_block(block_of(units));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kClipboardTextBytes);
  EXPECT_EQ(*text, std::string(kClipboardTextBytes, 'A'));
  EXPECT_EQ(clipboard_text_from_selection(std::string(600'000, 'A'), SelectionEncoding::utf8),
            std::string(kClipboardTextBytes, 'A'));
}

TEST(ClipboardText, CutNeverSplitsACharacter) {
  // "a" then three-byte characters: byte 131,072 falls inside one.
  std::u16string units(1, u'a');
  units.append(60'000, u'\u4e16');
  const auto text = clipboard_text_from_units(units);
  EXPECT_LT(text.size(), kClipboardTextBytes);
  EXPECT_EQ(text.size(), 1 + 3 * ((kClipboardTextBytes - 1) / 3));
  EXPECT_TRUE(common::text::is_valid_utf8(text));
  EXPECT_EQ(clipboard_text_from_selection(common::text::from_utf16_lossy(units), SelectionEncoding::utf8), text);
}

TEST(ClipboardText, SelectionTable) {
  struct {
    const char* name;
    std::string bytes;
    SelectionEncoding encoding;
    std::string text;
  } cases[] = {
      {"utf8", "h\xC3\xA9 \xE4\xB8\x96", SelectionEncoding::utf8, "h\xC3\xA9 \xE4\xB8\x96"},
      {"utf8_ill_formed", "a\xFF" "b", SelectionEncoding::utf8, "a\xEF\xBF\xBD" "b"},
      {"utf8_nul", std::string("ab\0c", 4), SelectionEncoding::utf8, "ab"},
      {"empty", "", SelectionEncoding::utf8, ""},
      {"latin1", "caf\xE9", SelectionEncoding::latin1, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_text_from_selection(c.bytes, c.encoding), c.text) << c.name;
}

TEST(ClipboardText, CutAtCharBoundary) {
  EXPECT_EQ(cut_at_char_boundary("abc", 5), "abc");
  EXPECT_EQ(cut_at_char_boundary("ab\xE4\xB8\x96", 4), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab\xE4\xB8\x96", 5), "ab\xE4\xB8\x96");
}

}  // namespace
}  // namespace tandry_platform
