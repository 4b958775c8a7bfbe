// File uploads from the viewer into a captured page: the viewer's commands,
// the events the desktop answers with, and the private folder the received
// files are written to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/formats/members.hpp"
#include "common/core/fd.hpp"

namespace bridge::files {

using common::json::Uuid;
using common::json::Value;

struct Begin {
  std::string name;
  std::uint64_t size = 0;
};
struct Chunk {
  std::uint64_t offset = 0;
  std::string data;  // base64
};
struct End {};
struct Complete {};
struct Cancel {};

constexpr auto describe(common::json::For<Begin>) {
  using namespace common::json;
  return record<Begin>("Action::Begin", required("name", &Begin::name), required("size", &Begin::size));
}
constexpr auto describe(common::json::For<Chunk>) {
  using namespace common::json;
  return record<Chunk>("Action::Chunk", required("offset", &Chunk::offset), required("data", &Chunk::data));
}
constexpr auto describe(common::json::For<End>) { return common::json::record<End>("Action::End"); }
constexpr auto describe(common::json::For<Complete>) { return common::json::record<Complete>("Action::Complete"); }
constexpr auto describe(common::json::For<Cancel>) { return common::json::record<Cancel>("Action::Cancel"); }

struct Action : std::variant<Begin, Chunk, End, Complete, Cancel> {
  using variant::variant;
  using variant::operator=;
};
constexpr auto describe(common::json::For<Action>) {
  using namespace common::json;
  return tagged<Action>("Action", "kind", alternative<Begin>("begin"), alternative<Chunk>("chunk"),
                        alternative<End>("end"), alternative<Complete>("complete"), alternative<Cancel>("cancel"));
}

// One step of an upload ("file-upload" from the viewer).
struct Command {
  std::string type;
  Uuid stream;
  Uuid id;
  std::uint64_t sequence = 0;
  Action action;

  static common::Result<Command> from_json_value(const Value& value);
};
constexpr auto describe(common::json::For<Command>) {
  using namespace common::json;
  return record<Command>("Command", required("type", &Command::type), required("stream", &Command::stream),
                         required("id", &Command::id), required("sequence", &Command::sequence),
                         required("action", &Command::action));
}

// Reads a command and makes the checks that need no request: `type` must be
// "file-upload" and `sequence` within 1 to 2^53-1, else "invalid file command".
common::Result<Command> read_command(const Value& value);

// What the page asked for.
struct Options {
  bool multiple = false;
  std::string accept;

  Value to_json_value() const;
};
constexpr auto describe(common::json::For<Options>) {
  using namespace common::json;
  return record<Options>("Options", required("multiple", &Options::multiple), required("accept", &Options::accept));
}

// The upload limits.
inline constexpr std::uint64_t max_file_bytes = 20971520;
inline constexpr std::uint64_t max_request_bytes = 104857600;
inline constexpr std::size_t max_accept_units = 2000;

// The two texts a refused command is acknowledged with.
inline constexpr std::string_view failed_text = "附件上传失败或请求已失效，请重新添加文件。";
inline constexpr std::string_view refused_text = "源应用未接收附件，请重新添加文件。";

// The name rule for a received file: passes, or fails with "invalid file name".
common::Result<void> check_file_name(std::string_view name);

// Decodes a chunk's data: padded standard base64 in canonical form, 4 to 32768
// characters, 1 to 24576 bytes; else fails with "invalid chunk data".
common::Result<std::string> decode_chunk(std::string_view data);

// The events, each {"type":"file-upload","stream","id","event",…}.
Value open_event(const Uuid& stream, const Uuid& id, const Options& options);
Value closed_event(const Uuid& stream, const Uuid& id);
Value ack_event(const Uuid& stream, const Uuid& id, std::uint64_t sequence, bool ok, std::string_view message);

// A fresh folder only the user can enter (0700), made for one upload request.
// Received files are only ever created as direct children of it, under names
// that passed `check_file_name`, never over an existing entry or through a link.
class UploadFolder {
public:
  // Makes a new folder below `parent` (which must exist).
  static common::Result<UploadFolder> create(const std::filesystem::path& parent);

  UploadFolder(UploadFolder&& other) noexcept = default;
  UploadFolder& operator=(UploadFolder&& other) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

  // Creates the file `name` (mode 0600) and writes `bytes` to it; gives its path.
  common::Result<std::filesystem::path> write_file(std::string_view name, std::string_view bytes);
  // Appends to a file made by write_file.
  common::Result<void> append(std::string_view name, std::string_view bytes);
  // Removes the files made here and the folder itself.
  common::Result<void> remove();

private:
  UploadFolder(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  common::UniqueFd fd_;
  std::vector<std::string> names_;
};

}  // namespace bridge::files
