#include "common/core/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "common/core/encodings.hpp"

namespace common {

std::string sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Only an allocation failure makes these fail; a digest has no error to report.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
  for (std::string_view part : parts)
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) std::abort();
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::initializer_list<std::string_view> parts) { return encoding::hex_encode(sha256(parts)); }

}  // namespace common
