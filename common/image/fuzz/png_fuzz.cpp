// PNG files in both layouts, kept and not kept. A refusal carries a reason; a decoded file has
// the pixels its size and channels announce, the same size whether its pixels are kept or not,
// and encodes to a file that decodes to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/image/png.hpp"

namespace {

// Far below any caller's limit, so that one input cannot take the fuzzer's memory.
constexpr std::size_t kLimit = std::size_t{32} << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace common::png;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const Layout layout : {Layout::rgba, Layout::stored}) {
    auto kept = decode(bytes, {.layout = layout, .max_bytes = kLimit, .max_pixels = kLimit / 4});
    auto checked = decode(bytes, {.layout = layout, .max_bytes = kLimit, .max_pixels = kLimit / 4, .keep_pixels = false});
    check(kept.ok() == checked.ok());
    if (!kept.ok()) {
      check(!kept.error().message().empty());
      continue;
    }
    check(checked->width == kept->width && checked->height == kept->height && checked->pixels.empty());
    if (kept->bit_depth == 16) {
      check(layout == Layout::stored && kept->pixels.empty());
      continue;
    }
    check(kept->channels >= 1 && kept->channels <= 4 && (layout == Layout::stored || kept->channels == 4));
    check(kept->pixels.size() == std::size_t{kept->width} * kept->height * kept->channels);
    auto file = encode(kept->width, kept->height, kept->channels, kept->pixels);
    check(file.ok());
    auto again = decode(*file, {.layout = layout});
    check(again.ok() && again->channels == kept->channels && again->pixels == kept->pixels);
  }
  return 0;
}
