#include "bridge/formats/directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "common/core/files.hpp"
#include "common/core/paths.hpp"
#include "common/core/random.hpp"

namespace bridge::directories {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view not_absolute_text = "请选择本机绝对目录路径。";
constexpr std::string_view device_path_text = "不支持网络或设备路径。";
constexpr std::string_view network_text = "不支持网络目录。";
constexpr std::string_view not_folder_text = "所选路径不是文件夹。";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

common::Error platform_error(int err) { return common::Error(common::os_error_text(err)); }

bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

bool device_tree(std::string_view path) {
  return under(path, "/proc") || under(path, "/sys") || under(path, "/dev");
}

// Decodes the octal escapes (\040 and the like) of a mountinfo field.
std::string unescape(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

struct MountLine {
  std::string dev;
  std::string mount_point;
  std::string type;
};

std::vector<MountLine> read_mountinfo(std::string_view text) {
  std::vector<MountLine> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || std::distance(dash, f.end()) < 2 || std::distance(f.begin(), dash) < 6)
      continue;
    lines.push_back({f[2], unescape(f[4]), *(dash + 1)});
  }
  return lines;
}

std::string current_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file systems a folder must not be on: their files live on another machine.
bool network_file_system(const struct statfs& fs_info, dev_t dev) {
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
      return true;
    case 0x65735546: {  // FUSE: only a block-device file system is local
      const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
      return mount_type(current_mountinfo(), id) != "fuseblk";
    }
    default:
      return false;
  }
}

Value view(std::string_view location, std::string path, Value parent, Value entries, bool multiple,
           std::string_view error) {
  return Value{{"location", std::string(location)}, {"path", std::move(path)}, {"parent", std::move(parent)},
               {"entries", std::move(entries)}, {"multiple", multiple}, {"error", std::string(error)}};
}

Value entry(const std::string& name, const std::string& path) { return Value{{"name", name}, {"path", path}}; }

Value computer_view(bool multiple) {
  Value entries = Value::array();
  std::vector<std::string> candidates{"/"};
  for (auto& m : removable_mounts(current_mountinfo())) candidates.push_back(std::move(m));
  for (const auto& c : candidates)
    if (check_local_directory(c)) entries.push_back(entry(c, c));
  return view("computer", "", Value(nullptr), std::move(entries), multiple, "");
}

common::Result<Value> folder_view(std::string_view path, bool multiple) {
  auto canonical = check_local_directory(path);
  if (!canonical) return std::move(canonical).error();
  const std::string base = display_path(*canonical);
  DirHandle dir(::opendir(canonical->c_str()));
  if (!dir) return platform_error(errno);
  struct Found {
    std::string key;
    std::string name;
    std::string path;
  };
  std::vector<Found> found;
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return platform_error(errno);
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone while listing
        return platform_error(errno);
      }
      folder = S_ISDIR(st.st_mode);
    }
    // Links are left out; a name that is not UTF-8 could not come back intact.
    if (!folder || !common::text::is_valid_utf8(name)) continue;
    std::string child = base == "/" ? "/" + std::string(name) : base + "/" + std::string(name);
    if (members::units(name) > max_name_units || members::units(child) > max_path_units) continue;
    found.push_back({common::text::to_lower(name), std::string(name), std::move(child)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
  const bool truncated = found.size() > max_entries;
  if (truncated) found.resize(max_entries);
  Value entries = Value::array();
  for (const auto& f : found) entries.push_back(entry(f.name, f.path));
  Value parent = base == "/" ? Value(nullptr) : Value(display_path(canonical->parent_path()));
  return view("directory", base, std::move(parent), std::move(entries), multiple, truncated ? truncated_text : "");
}

Value with_error(Value v, std::string_view text) {
  v["error"] = std::string(text);
  return v;
}

Uuid random_uuid() {
  Uuid id;
  id.bytes = common::random::uuid_v4_bytes();
  return id;
}

}  // namespace

common::Result<Command> Command::from_json_value(const Value& value) {
  return common::json::from_value<Command>(value);
}

common::Result<Command> read_command(const Value& value) {
  auto command = Command::from_json_value(value);
  if (command && command->type != "directory-picker") return common::fail("invalid directory command");
  return command;
}

std::string display_path(const fs::path& path) { return common::text::decode_utf8_lossy(path.native()); }

common::Result<fs::path> home_directory() { return common::home_dir(); }

bool compare_names(std::string_view a, std::string_view b) {
  return common::text::to_lower(a) < common::text::to_lower(b);
}

std::optional<std::string> mount_type(std::string_view mountinfo, std::string_view dev) {
  std::optional<std::string> type;
  for (auto& line : read_mountinfo(mountinfo))
    if (line.dev == dev) type = std::move(line.type);  // the last mount on a device is the visible one
  return type;
}

std::vector<std::string> removable_mounts(std::string_view mountinfo) {
  std::vector<std::string> out;
  for (auto& line : read_mountinfo(mountinfo)) {
    const std::string& p = line.mount_point;
    const bool removable = (p.starts_with("/media/") || p.starts_with("/run/media/") || p.starts_with("/mnt/"));
    if (removable && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(line.mount_point));
  }
  std::sort(out.begin(), out.end());
  return out;
}

common::Result<fs::path> check_local_directory(std::string_view path) {
  if (path.empty() || members::units(path) > max_path_units || path.find('\0') != std::string_view::npos ||
      path.front() != '/')
    return common::fail(std::string(not_absolute_text));
  if (device_tree(fs::path(path).lexically_normal().string())) return common::fail(std::string(device_path_text));
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return platform_error(errno);
  const std::string canonical(real.get());
  if (!common::text::is_valid_utf8(canonical)) return common::fail(std::string(not_absolute_text));
  if (device_tree(canonical)) return common::fail(std::string(device_path_text));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return platform_error(errno);
  struct statfs fs_info {};
  if (::statfs(canonical.c_str(), &fs_info) != 0) return platform_error(errno);
  if (network_file_system(fs_info, st.st_dev)) return common::fail(std::string(network_text));
  if (!S_ISDIR(st.st_mode)) return common::fail(std::string(not_folder_text));
  DirHandle dir(::opendir(canonical.c_str()));
  if (!dir) return platform_error(errno);
  return fs::path(canonical);
}

common::Result<Value> list_directory(const std::optional<std::string>& path, bool multiple) {
  if (!path) return computer_view(multiple);
  return folder_view(*path, multiple);
}

Value view_message(const PendingRequest& request, Value v) {
  return Value{{"type", "directory-picker"}, {"stream", request.stream.to_string()},
               {"id", request.id.to_string()}, {"view", std::move(v)}};
}

std::vector<Value> abort_request(std::optional<PendingRequest>& slot) {
  if (!slot) return {};
  PendingRequest request = std::move(*slot);
  slot.reset();
  return {view_message(request, Value(nullptr))};
}

common::Result<std::vector<Value>> open_request(std::optional<PendingRequest>& slot, const Uuid& stream,
                                                const Options& options, Instant now) {
  if (options.default_path && members::units(*options.default_path) > max_path_units)
    return common::fail("invalid default directory");
  std::vector<Value> messages = abort_request(slot);
  std::optional<std::string> first = options.default_path;
  if (first && first->empty()) first.reset();
  auto home = home_directory();
  if (!home) return std::move(home).error();
  if (!first) first = home->string();
  auto listed = list_directory(first, options.multiple);
  Value shown = listed ? std::move(*listed) : computer_view(options.multiple);

  PendingRequest request;
  request.default_path = options.default_path;
  request.multiple = options.multiple;
  request.deadline = now + request_lifetime;
  request.view = std::move(shown);
  request.stream = stream;
  request.id = random_uuid();
  messages.push_back(view_message(request, request.view));
  slot = std::move(request);
  return messages;
}

common::Result<Outcome> handle_command(std::optional<PendingRequest>& slot, const Value& value, Instant now) {
  auto command = read_command(value);
  if (!command) return std::move(command).error();
  Outcome outcome;
  if (!slot || command->stream != slot->stream || command->id != slot->id) return outcome;
  if (now >= slot->deadline) {
    outcome.messages = abort_request(slot);
    outcome.selection.emplace();
    return outcome;
  }
  if (slot->completing) return outcome;
  PendingRequest& request = *slot;
  const auto send_view = [&] {
    outcome.messages.push_back(view_message(request, request.view));
    return outcome;
  };
  if (std::holds_alternative<Roots>(command->action)) {
    request.view = computer_view(request.multiple);
    return send_view();
  }
  if (const auto* browse = std::get_if<Browse>(&command->action)) {
    std::string path = browse->path;
    if (path.empty()) {
      auto home = home_directory();
      if (!home) return std::move(home).error();
      path = home->string();
    }
    auto listed = folder_view(path, request.multiple);
    if (listed)
      request.view = std::move(*listed);
    else
      request.view = with_error(std::move(request.view), browse_failed_text);
    return send_view();
  }
  if (const auto* select = std::get_if<Select>(&command->action)) {
    const auto refuse = [&] {
      request.view = with_error(std::move(request.view), select_failed_text);
      return send_view();
    };
    const std::size_t count = select->paths.size();
    if (count < 1 || count > max_selection || (count > 1 && !request.multiple)) return refuse();
    std::vector<std::string> chosen;
    for (const auto& p : select->paths) {
      auto canonical = check_local_directory(p);
      if (!canonical) return refuse();
      std::string text = canonical->string();
      if (std::find(chosen.begin(), chosen.end(), text) == chosen.end()) chosen.push_back(std::move(text));
    }
    request.completing = true;
    outcome.selection = std::move(chosen);
    return outcome;
  }
  outcome.messages = abort_request(slot);  // cancel
  outcome.selection.emplace();
  return outcome;
}

std::vector<Value> complete_request(std::optional<PendingRequest>& slot, const Uuid& stream, const Uuid& id,
                                    bool accepted) {
  if (!slot || slot->stream != stream || slot->id != id || !slot->completing) return {};
  if (accepted) return abort_request(slot);
  slot->completing = false;
  slot->view = with_error(std::move(slot->view), select_refused_text);
  return {view_message(*slot, slot->view)};
}

namespace {

bool reserved_stem(std::string_view piece) {
  std::string stem(piece.substr(0, piece.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

bool valid_piece(std::string_view piece) {
  if (piece.empty() || members::units(piece) > 255 || piece == ".." || piece.back() == ' ' || piece.back() == '.')
    return false;
  std::u16string units = common::text::to_utf16(piece);
  for (char16_t c : units) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && std::u16string_view(u":\\\"*?<>|%").find(c) != std::u16string_view::npos) return false;
  }
  return !reserved_stem(piece);
}

}  // namespace

common::Result<fs::path> workspace_folder(Space space, std::string_view path) {
  auto home = common::home_dir();
  if (!home) return common::fail("Windows 用户目录不可用");
  const fs::path space_folder = *home / "云盘文件" / (space == Space::personal ? "我的文件" : "共享文件");
  const auto invalid = [] { return common::fail("云盘目录无效"); };
  if (members::units(path) > 2048) return invalid();
  fs::path target = space_folder;
  if (!path.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto slash = path.find('/', start);
      const std::string_view piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (!valid_piece(piece)) return invalid();
      target /= std::string(piece);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::unique_ptr<char, decltype(&std::free)> real_space(::realpath(space_folder.c_str(), nullptr), &std::free);
  if (!real_space) return common::fail("云盘目录不可用").caused_by(common::os_error_text(errno));
  std::unique_ptr<char, decltype(&std::free)> real_target(::realpath(target.c_str(), nullptr), &std::free);
  if (!real_target) return common::fail("目标目录不可用").caused_by(common::os_error_text(errno));
  struct stat st {};
  if (!under(real_target.get(), real_space.get()) || ::stat(real_target.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return common::fail("目标目录无效");
  return target;
}

}  // namespace bridge::directories
