// The device identity file as the bridge loads it at start: written to identity/device.json of a
// scratch data directory, then loaded for one service address. The file is accepted whole or
// refused with one of the identity texts, and a refused file stays as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bridge/link/identity/device.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace identity = bridge::identity;

constexpr std::string_view kServer = "https://ov.example";

void check(bool ok) {
  if (!ok) std::abort();
}

const test_support::ScratchDir scratch_dir("orvella-identity-fuzz");
const fs::path& scratch() { return scratch_dir.path(); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path file = scratch() / "identity" / "device.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

  auto parsed = identity::Identity::from_json(text);
  auto loaded = identity::load_device_identity(scratch(), kServer);
  if (loaded.ok()) {
    const auto& id = loaded->identity;
    check(parsed.ok() && *parsed == id);
    check(id.server == kServer && identity::is_device_secret(id.secret.reveal()));
    // What the bridge would write for it reads back as the same identity.
    auto again = identity::Identity::from_json(id.serialize());
    check(again.ok() && *again == id);
  } else {
    const auto& m = loaded.error().message();
    check(m == identity::kCorrupt || m == identity::kOtherServer || m == identity::kInvalidContent);
    check(parsed.ok() == (m != identity::kCorrupt));
  }
  check(read(file) == text);
  return 0;
}
