#include "bridge/formats/directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace bridge::directories {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool under(const std::string& path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

Value entry(const std::string& name, const std::string& path) { return Value{{"name", name}, {"path", path}}; }

Value view(std::string_view location, const std::string& path, Value parent, Value entries, bool multiple,
           std::string_view error) {
  return Value{{"location", std::string(location)}, {"path", path}, {"parent", std::move(parent)},
               {"entries", std::move(entries)}, {"multiple", multiple}, {"error", std::string(error)}};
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

common::Result<std::filesystem::path> profile_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return common::fail("environment variable not found");
  return std::filesystem::path(home);
}

common::Result<std::filesystem::path> check_local_folder(std::string_view path) {
  const auto bad = [] { return common::fail("invalid local folder"); };
  if (path.empty() || members::units(path) > max_path_units || path.find('\0') != std::string_view::npos ||
      path.front() != '/')
    return bad();
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
  if (!real) return bad();
  const std::string resolved(real.get());
  // A path that is not UTF-8 cannot be shown to the viewer nor handed to the page.
  if (resolved.empty() || resolved.front() != '/' || !common::text::is_valid_utf8(resolved) || under(resolved, "/proc") || under(resolved, "/sys") ||
      under(resolved, "/dev"))
    return bad();
  DirHandle dir(::opendir(resolved.c_str()));
  if (!dir) return bad();
  return std::filesystem::path(resolved);
}

common::Result<std::vector<std::filesystem::path>> check_selection(const std::vector<std::string>& paths,
                                                                  bool multiple) {
  const auto bad = [] { return common::fail(std::string(select_failed_text)); };
  if (paths.empty() || paths.size() > 32) return bad();
  std::vector<std::filesystem::path> folders;
  for (const auto& p : paths) {
    auto folder = check_local_folder(p);
    if (!folder) return bad();
    if (std::find(folders.begin(), folders.end(), *folder) == folders.end()) folders.push_back(*folder);
  }
  if (!multiple && folders.size() != 1) return bad();
  return folders;
}

common::Result<Value> folder_view(const std::filesystem::path& resolved, bool multiple) {
  const std::string base = resolved.string();
  DirHandle dir(::opendir(base.c_str()));
  if (!dir) return common::fail(std::string(browse_failed_text));
  struct Found {
    std::string lower;
    std::string name;
    std::string path;
  };
  std::vector<Found> found;
  const int dfd = ::dirfd(dir.get());
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string path = base == "/" ? "/" + std::string(name) : base + "/" + std::string(name);
    if (!common::text::is_valid_utf8(name) || members::units(name) > max_name_units || members::units(path) > max_path_units) continue;
    found.push_back({common::text::to_lower(name), std::string(name), std::move(path)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.lower < b.lower; });
  const bool truncated = found.size() > max_entries;
  if (truncated) found.resize(max_entries);
  Value entries = Value::array();
  for (const auto& f : found) entries.push_back(entry(f.name, f.path));
  Value parent = base == "/" ? Value(nullptr) : Value(resolved.parent_path().string());
  return view("directory", base, std::move(parent), std::move(entries), multiple, truncated ? truncated_text : "");
}

Value computer_view(bool multiple) {
  Value entries = Value::array();
  if (check_local_folder("/")) entries.push_back(entry("/", "/"));
  return view("computer", "", Value(nullptr), std::move(entries), multiple, "");
}

Value with_error(Value v, std::string_view text) {
  v["error"] = std::string(text);
  return v;
}

Value picker_message(const Uuid& stream, const Uuid& id, Value v) {
  return Value{{"type", "directory-picker"}, {"stream", stream.to_string()}, {"id", id.to_string()}, {"view", std::move(v)}};
}

}  // namespace bridge::directories
