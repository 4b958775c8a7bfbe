#include "common/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/core/encodings.hpp"

namespace common::random {
namespace {

void must_fill(void* data, std::size_t size) {
  auto r = fill({static_cast<std::uint8_t*>(data), size});
  if (!r) {
    std::fprintf(stderr, "fatal: no randomness from the operating system: %s\n", r.error().message().c_str());
    std::abort();
  }
}

}  // namespace

Result<void> fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno).context("could not read random bytes");
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  must_fill(out.data(), n);
  return out;
}

std::uint32_t u32() {
  std::uint32_t v;
  must_fill(&v, sizeof v);
  return v;
}

std::uint64_t u64() {
  std::uint64_t v;
  must_fill(&v, sizeof v);
  return v;
}

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b;
  must_fill(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  return b;
}

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  const std::string h = encoding::hex_encode({reinterpret_cast<const char*>(b.data()), b.size()});
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

std::string uuid_v4() { return uuid_text(uuid_v4_bytes()); }

std::string hex(std::size_t n) { return encoding::hex_encode(bytes(n)); }

}  // namespace common::random
