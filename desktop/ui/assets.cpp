#include "desktop/ui/assets.hpp"

#include <brotli/decode.h>

namespace desktop::ui {

std::optional<Asset> asset(std::string_view path) {
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
    const auto& stored = generated::kAssets[i];
    if (path != stored.path) continue;
    std::string out;
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    const uint8_t* next_in = stored.data;
    size_t avail_in = stored.size;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      uint8_t buffer[16384];
      uint8_t* next_out = buffer;
      size_t avail_out = sizeof buffer;
      r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return Asset{stored.mime, std::move(out)};
  }
  return std::nullopt;
}

std::string content_security_policy(std::string_view ipc_origin) {
  return "default-src 'self'; script-src 'self' " + std::string(generated::kScriptHash) +
         "; style-src 'self'; img-src 'self' asset: data:; connect-src ipc: " + std::string(ipc_origin) +
         "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
}

}  // namespace desktop::ui
