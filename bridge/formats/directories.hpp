// Folder picking by the viewer for a captured page: the viewer's commands, the
// folder rule and the views the desktop shows.
#pragma once

#include <chrono>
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

using Instant = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::seconds request_lifetime{600};
inline constexpr std::size_t max_selection = 32;

// The one open folder picker of a captured page.
struct PendingRequest {
  std::optional<std::string> default_path;
  bool multiple = false;
  Instant deadline;
  Value view;  // what the viewer last saw
  Uuid stream;
  Uuid id;
  bool completing = false;
};

// What a viewer command led to: at most one message, and, when present, the
// canonical folders to answer the page with (empty: no folder).
struct Outcome {
  std::vector<Value> messages;
  std::optional<std::vector<std::string>> selection;
};

// Opens a picker on `defaultPath` (else the home folder, else the computer),
// ending the previous one first: its closing message, then the new view.
common::Result<std::vector<Value>> open_request(std::optional<PendingRequest>& slot, const Uuid& stream,
                                                const Options& options,
                                                Instant now = std::chrono::steady_clock::now());
// Handles one "directory-picker" command.
common::Result<Outcome> handle_command(std::optional<PendingRequest>& slot, const Value& command,
                                       Instant now = std::chrono::steady_clock::now());
// After the page was answered with a selection: ends the picker when the page
// took it, else shows the refusal and lets the viewer choose again.
std::vector<Value> complete_request(std::optional<PendingRequest>& slot, const Uuid& stream, const Uuid& id,
                                    bool accepted);
// Ends the open picker: its closing message, or nothing.
std::vector<Value> abort_request(std::optional<PendingRequest>& slot);

// {"type":"directory-picker","stream","id","view"}; a null view closes the picker.
Value view_message(const PendingRequest& request, Value view);

// The computer view when `path` is absent, else the folder view of `path`.
common::Result<Value> list_directory(const std::optional<std::string>& path, bool multiple);
// The local folder check: gives the canonical folder.
common::Result<std::filesystem::path> check_local_directory(std::string_view path);
// A path as the viewer sees it (not UTF-8 is replaced by U+FFFD).
std::string display_path(const std::filesystem::path& path);
// The user's profile folder (common::home_dir()).
common::Result<std::filesystem::path> home_directory();
// The case-insensitive name order of listings: true when `a` sorts strictly before `b`.
bool compare_names(std::string_view a, std::string_view b);

// The mount points the computer view offers besides "/", from the text of
// /proc/self/mountinfo: those under /media, /run/media and /mnt, in byte order.
std::vector<std::string> removable_mounts(std::string_view mountinfo);
// The file-system type of the mount of device `dev` ("major:minor") in that text.
std::optional<std::string> mount_type(std::string_view mountinfo, std::string_view dev);

// The two spaces of the workspace folders.
enum class Space { personal, team };
// The local folder of `path` in a space: the joined path, checked to exist
// inside the space's folder as a folder. Blocks on the file system.
common::Result<std::filesystem::path> workspace_folder(Space space, std::string_view path);

}  // namespace bridge::directories
