// The desktop's start-up inputs. The first byte picks what the rest is:
//   0  the settings file, loaded by Desktop::load from a scratch data directory: a usable file
//      chooses the address (or ends the load with the address's error), an unusable one is kept
//      aside and the defaults are used;
//   1  the command line, arguments separated by NUL bytes; an argument "\x01NAME=value" is an
//      environment variable instead.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/link/service_api/address.hpp"
#include "desktop/runtime/desktop.hpp"
#include "desktop/runtime/options.hpp"
#include "desktop/runtime/product.hpp"
#include "desktop/runtime/records.hpp"
#include "tests/support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::runtime::Desktop;
using desktop::runtime::Preferences;

void check(bool ok) {
  if (!ok) std::abort();
}

const test_support::ScratchDir scratch_dir("orvella-settings-fuzz");
const fs::path& scratch() { return scratch_dir.path(); }

void settings_file(std::string_view bytes) {
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(scratch());
  const fs::path file = scratch() / desktop::runtime::kSettingsInDataDir;
  std::ofstream(file, std::ios::binary) << bytes;

  static boost::asio::io_context io;
  desktop::runtime::LoadInputs in;
  in.options.data_dir = scratch();
  in.executor = io.get_executor();
  std::string console;
  in.console_err = [&](std::string_view t) { console += t; };
  auto loaded = Desktop::load(std::move(in));

  auto prefs = bytes.size() <= desktop::runtime::kSettingsLimit ? Preferences::deserialize(bytes)
                                                                 : common::Result<Preferences>(common::fail("large"));
  if (prefs.ok()) {
    // A usable file stays as it was and names the address, or its address ends the load.
    auto again = Preferences::deserialize(prefs->serialize());
    check(again.ok() && *again == *prefs);
    auto normalized = bridge::service_api::normalize_server_url(prefs->server);
    check(loaded.ok() == normalized.ok());
    if (loaded.ok()) {
      check((*loaded)->server() == *normalized && (*loaded)->configured());
      check(bridge::service_api::normalize_server_url(*normalized).value() == *normalized);
    } else {
      check(loaded.error().message() == normalized.error().message());
    }
    check(fs::exists(file) && console.empty());
    return;
  }
  // Any other file is set aside whole and the desktop starts with the default address.
  check(loaded.ok() && (*loaded)->server() == desktop::kDefaultServer && !(*loaded)->configured());
  check(!fs::exists(file) && !console.empty());
  fs::path bad = file;
  bad += ".bad";
  std::ifstream aside(bad, std::ios::binary);
  check(std::string(std::istreambuf_iterator<char>(aside), {}) == bytes);
}

void command_line(std::string_view rest) {
  std::vector<std::string> args{"/usr/bin/orvella-bridge-desktop"};
  std::map<std::string, std::string> env;
  while (!rest.empty() || args.size() == 1) {
    const auto end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!part.empty() && part.front() == '\x01') {
      const auto eq = part.find('=');
      if (eq != std::string_view::npos) env[std::string(part.substr(1, eq - 1))] = std::string(part.substr(eq + 1));
    } else {
      args.emplace_back(part);
    }
    if (rest.empty()) break;
  }
  auto parsed = desktop::parse_options(args, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (auto* exit = std::get_if<desktop::ParseExit>(&parsed)) {
    check(!exit->text.empty() && (exit->status == 0 || exit->status == 2) && exit->to_stderr == (exit->status == 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) settings_file(rest);
  else command_line(rest);
  return 0;
}
