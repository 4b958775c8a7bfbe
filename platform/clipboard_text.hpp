// The clipboard text that the host mirrors to a controller: how a clipboard
// block or a selection's bytes become bounded UTF-8. No text and an empty text
// are different results (an empty text is a block that starts with NUL).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandry_platform {

// At most this many UTF-16 code units are scanned (1 MiB of UTF-16 data).
inline constexpr std::size_t kClipboardScanUnits = 524'288;
// The mirrored text holds at most this many bytes of UTF-8 (128 KiB).
inline constexpr std::size_t kClipboardTextBytes = 131'072;
// Bytes read from a UTF-8 selection: enough for kClipboardScanUnits units of any text.
inline constexpr std::size_t kClipboardSelectionBytes = 3 * kClipboardScanUnits;

// A block of UTF-16 units: the run before the first NUL within the scan limit
// (all of it up to the limit without one), unpaired surrogates as U+FFFD, cut
// to the text limit at a character boundary.
std::string clipboard_text_from_units(std::u16string_view units);

// The same for a raw little-endian block of bytes; none for fewer than 2 bytes.
std::optional<std::string> clipboard_text_from_block(std::string_view bytes);

// A selection's data: UTF-8 (UTF8_STRING, TEXT) or Latin-1 (STRING). The same
// limits apply, counted in UTF-16 units as for a block; ill-formed UTF-8 reads
// as U+FFFD the way an unpaired surrogate does.
enum class SelectionEncoding { utf8, latin1 };
std::string clipboard_text_from_selection(std::string_view bytes, SelectionEncoding encoding);

// `text` cut at the largest character boundary not above `limit` bytes.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

}  // namespace tandry_platform
