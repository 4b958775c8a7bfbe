#include "platform/clipboard_text.hpp"

#include "common/core/text.hpp"

namespace tandry_platform {

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string clipboard_text_from_units(std::u16string_view units) {
  units = units.substr(0, kClipboardScanUnits);
  if (const auto nul = units.find(u'\0'); nul != std::u16string_view::npos) units = units.substr(0, nul);
  auto text = common::text::from_utf16_lossy(units);
  text.resize(cut_at_char_boundary(text, kClipboardTextBytes).size());
  return text;
}

std::optional<std::string> clipboard_text_from_block(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::size_t count = std::min(bytes.size() / 2, kClipboardScanUnits);
  std::u16string units(count, u'\0');
  for (std::size_t i = 0; i < count; ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return clipboard_text_from_units(units);
}

std::string clipboard_text_from_selection(std::string_view bytes, SelectionEncoding encoding) {
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::string text;
  if (encoding == SelectionEncoding::latin1) {
    bytes = bytes.substr(0, kClipboardScanUnits);
    for (unsigned char c : bytes) common::text::append_utf8(text, c);
  } else {
    text = common::text::decode_utf8_lossy(bytes.substr(0, kClipboardSelectionBytes));
    text.resize(common::text::cut_to_utf16(text, kClipboardScanUnits).size());
  }
  text.resize(cut_at_char_boundary(text, kClipboardTextBytes).size());
  return text;
}

}  // namespace tandry_platform
