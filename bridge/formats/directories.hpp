// Folder picking by the viewer for a captured page: the viewer's commands, the
// folder rule and the views the desktop shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::directories {

using common::json::Uuid;
using common::json::Value;

struct Roots {};
struct Browse {
  std::string path;
};
struct Select {
  std::vector<std::string> paths;
};
struct Cancel {};

constexpr auto describe(common::json::For<Roots>) { return common::json::record<Roots>("Action::Roots"); }
constexpr auto describe(common::json::For<Browse>) {
  return common::json::record<Browse>("Action::Browse", common::json::required("path", &Browse::path));
}
constexpr auto describe(common::json::For<Select>) {
  return common::json::record<Select>("Action::Select", common::json::required("paths", &Select::paths));
}
constexpr auto describe(common::json::For<Cancel>) { return common::json::record<Cancel>("Action::Cancel"); }

struct Action : std::variant<Roots, Browse, Select, Cancel> {
  using variant::variant;
  using variant::operator=;
};
constexpr auto describe(common::json::For<Action>) {
  using namespace common::json;
  return tagged<Action>("Action", "kind", alternative<Roots>("roots"), alternative<Browse>("browse"),
                        alternative<Select>("select"), alternative<Cancel>("cancel"));
}

// One step of folder picking ("directory-picker" from the viewer).
struct Command {
  std::string type;
  Uuid stream;
  Uuid id;
  Action action;

  static common::Result<Command> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Command>) {
  using namespace common::json;
  return record<Command>("Command", required("type", &Command::type), required("stream", &Command::stream),
                         required("id", &Command::id), required("action", &Command::action));
}

// Reads a command; a `type` other than "directory-picker" is "invalid directory command".
common::Result<Command> read_command(const Value& value);

// What the page asked for.
struct Options {
  bool multiple = false;
  std::optional<std::string> default_path;
};
constexpr auto describe(common::json::For<Options>) {
  using namespace common::json;
  return record<Options>("Options", required("multiple", &Options::multiple),
                         optional("defaultPath", &Options::default_path));
}

inline constexpr std::size_t max_path_units = 4096;
inline constexpr std::size_t max_name_units = 1024;
inline constexpr std::size_t max_entries = 500;

// The texts a view carries in `error`.
inline constexpr std::string_view roots_failed_text = "无法读取此电脑的目录。";
inline constexpr std::string_view browse_failed_text = "无法读取此目录，请检查路径和权限。";
inline constexpr std::string_view select_failed_text = "无法选择此目录，请检查路径、权限和选择数量。";
inline constexpr std::string_view select_refused_text = "源应用未接收所选目录，请重试。";
inline constexpr std::string_view truncated_text = "仅显示前 500 个文件夹，可输入完整路径进入其他目录。";

// The user's own folder, from $HOME.
common::Result<std::filesystem::path> profile_folder();

// The local folder rule: a non-empty absolute path of at most 4096 UTF-16 code
// units without NUL that, with links and relative parts resolved, names an
// existing folder that can be listed and lies outside /proc, /sys and /dev.
// Gives the resolved path.
common::Result<std::filesystem::path> check_local_folder(std::string_view path);

// The checks of a selection: 1 to 32 paths (exactly 1 unless `multiple`), each
// by the local folder rule; repeated folders count once. Gives the resolved folders.
common::Result<std::vector<std::filesystem::path>> check_selection(const std::vector<std::string>& paths,
                                                                  bool multiple);

// The view of a folder that passed the local folder rule.
common::Result<Value> folder_view(const std::filesystem::path& resolved, bool multiple);
// The view of the computer: its file-system root.
Value computer_view(bool multiple);
// `view` with `error` set to `text`.
Value with_error(Value view, std::string_view text);

// {"type":"directory-picker","stream","id","view"}; a null view closes the picker.
Value picker_message(const Uuid& stream, const Uuid& id, Value view);

}  // namespace bridge::directories
