#include "bridge/formats/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

namespace bridge::files {
namespace {

common::Error os_error(std::string_view what) {
  return common::fail(std::string(what) + ": " + std::strerror(errno));
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(stem);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto p : plain)
    if (upper == p) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9')
    return true;
  return false;
}

// Writes all of `bytes` to a received file.
common::Result<void> write_received(int fd, std::string_view bytes) {
  auto written = common::write_all(fd, bytes);
  if (!written) return std::move(written).error().context("cannot write the received file");
  return {};
}

}  // namespace

common::Result<Command> Command::from_json_value(const Value& value) {
  return common::json::from_value<Command>(value);
}

common::Result<Command> read_command(const Value& value) {
  auto command = Command::from_json_value(value);
  if (!command) return command;
  if (command->type != "file-upload" || command->sequence < 1 || command->sequence > members::max_safe_integer)
    return common::fail("invalid file command");
  return command;
}

Value Options::to_json_value() const { return Value{{"accept", accept}, {"multiple", multiple}}; }

common::Result<void> check_file_name(std::string_view name) {
  const auto bad = [] { return common::fail("invalid file name"); };
  if (name.empty() || members::units(name) > 240 || !common::text::is_valid_utf8(name)) return bad();
  if (name.back() == ' ' || name.back() == '.') return bad();
  for (unsigned char c : name) {
    if (c < 0x20) return bad();
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return bad();
  }
  if (reserved_device_name(name.substr(0, name.find('.')))) return bad();
  return {};
}

common::Result<std::string> decode_chunk(std::string_view data) {
  const auto bad = [] { return common::fail("invalid chunk data"); };
  if (data.size() < 4 || data.size() > 32768 || data.size() % 4 != 0) return bad();
  std::size_t padding = 0;
  if (data.back() == '=') ++padding;
  if (data[data.size() - 2] == '=') ++padding;
  if (padding == 1 && data[data.size() - 2] == '=') return bad();
  std::string out;
  out.reserve(data.size() / 4 * 3);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const bool last = i + 4 == data.size();
    std::array<int, 4> d{};
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = data[i + j];
      if (c == '=' && last && j >= 4 - padding) {
        d[j] = 0;
        continue;
      }
      d[j] = base64_digit(c);
      if (d[j] < 0) return bad();
    }
    const std::uint32_t triple = (std::uint32_t(d[0]) << 18) | (std::uint32_t(d[1]) << 12) |
                                 (std::uint32_t(d[2]) << 6) | std::uint32_t(d[3]);
    out.push_back(static_cast<char>(triple >> 16));
    if (last && padding == 2) {
      if (triple & 0xFFFF) return bad();  // trailing bits must be zero
      break;
    }
    out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (last && padding == 1) {
      if (triple & 0xFF) return bad();
      break;
    }
    out.push_back(static_cast<char>(triple & 0xFF));
  }
  if (out.empty() || out.size() > 24576) return bad();
  return out;
}

Value open_event(const Uuid& stream, const Uuid& id, const Options& options) {
  return Value{{"type", "file-upload"}, {"stream", stream.to_string()}, {"id", id.to_string()},
               {"event", "open"}, {"options", options.to_json_value()}};
}

Value closed_event(const Uuid& stream, const Uuid& id) {
  return Value{{"type", "file-upload"}, {"stream", stream.to_string()}, {"id", id.to_string()}, {"event", "closed"}};
}

Value ack_event(const Uuid& stream, const Uuid& id, std::uint64_t sequence, bool ok, std::string_view message) {
  return Value{{"type", "file-upload"}, {"stream", stream.to_string()}, {"id", id.to_string()}, {"event", "ack"},
               {"sequence", sequence}, {"ok", ok}, {"message", std::string(message)}};
}

common::Result<UploadFolder> UploadFolder::create(const std::filesystem::path& parent) {
  std::string pattern = (parent / "upload-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return os_error("cannot create the upload folder");
  common::UniqueFd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    auto e = os_error("cannot open the upload folder");
    ::rmdir(pattern.c_str());
    return e;
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    auto e = os_error("cannot protect the upload folder");
    fd.reset();
    ::rmdir(pattern.c_str());
    return e;
  }
  return UploadFolder(std::filesystem::path(pattern), std::move(fd));
}


common::Result<std::filesystem::path> UploadFolder::write_file(std::string_view name, std::string_view bytes) {
  if (!fd_) return common::fail("the upload folder is closed");
  ORVELLA_TRY(check_file_name(name));
  const std::string n(name);
  common::UniqueFd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_error("cannot create the received file");
  names_.push_back(n);
  auto written = write_received(fd.get(), bytes);
  if (!written) return std::move(written).error();
  return path_ / n;
}

common::Result<void> UploadFolder::append(std::string_view name, std::string_view bytes) {
  if (!fd_) return common::fail("the upload folder is closed");
  const std::string n(name);
  if (std::find(names_.begin(), names_.end(), n) == names_.end()) return common::fail("no such received file");
  common::UniqueFd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error("cannot open the received file");
  return write_received(fd.get(), bytes);
}

common::Result<void> UploadFolder::remove() {
  if (!fd_) return {};
  for (const auto& n : names_) ::unlinkat(fd_.get(), n.c_str(), 0);
  names_.clear();
  fd_.reset();
  if (::rmdir(path_.c_str()) != 0) return os_error("cannot remove the upload folder");
  return {};
}

}  // namespace bridge::files
