// File uploads from the viewer into a captured page: the viewer's commands,
// the events the desktop answers with, and the private folder the received
// files are written to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// An upload request's clocks: its lifetime is measured on the monotonic
// clock, the age of stale batch folders on the wall clock. Callers pass the
// current instants so that deadlines can be tested at any time.
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds request_lifetime{600};
inline constexpr std::chrono::seconds stale_batch_age{86400};
inline constexpr std::size_t max_single_files = 1;
inline constexpr std::size_t max_multiple_files = 10;

// The attachment being written.
struct CurrentFile {
  std::filesystem::path path;
  common::UniqueFd handle;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

// The open request of one source.
struct PendingUpload {
  Options options;
  std::vector<std::filesystem::path> completed;
  std::filesystem::path batch;
  std::optional<CurrentFile> current;
  Instant deadline;
  Uuid stream;
  Uuid id;
  std::uint64_t last_sequence = 0;
  std::uint64_t committed = 0;
  bool completing = false;
};

// The upload state of one request source of a captured page: the file-input
// chooser or the native picker. Received files live under `root`, in
// root/batch-<uuid>/<index>/<name>, each folder and file private to the user.
// Dropping it aborts the pending request.
class Uploads {
public:
  explicit Uploads(std::filesystem::path root) : root(std::move(root)) {}
  Uploads(Uploads&& other) noexcept;
  Uploads& operator=(Uploads&& other) noexcept;
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads();

  std::filesystem::path root;
  std::optional<PendingUpload> pending;
};

// What a viewer command led to: the messages for the viewer, in order, and,
// when present, the paths the page's request is to be finished with (empty:
// no files).
struct Outcome {
  std::vector<Value> messages;
  std::optional<std::vector<std::filesystem::path>> files;
};

// Opens a request, replacing the pending one: the replaced request's "closed"
// message (if any) then the "open" message. Fails with "invalid file options"
// (nothing changed), "附件目录不能是链接。" or the file-system error of the root,
// the sweep or the batch folder.
common::Result<std::vector<Value>> open_request(Uploads& uploads, const Uuid& stream, const Options& options,
                                                Instant now = std::chrono::steady_clock::now(),
                                                WallTime wall_now = std::chrono::system_clock::now());

// Handles one "file-upload" command; only an unreadable command is an error.
common::Result<Outcome> handle_command(Uploads& uploads, const Value& command,
                                       Instant now = std::chrono::steady_clock::now());

// Reports whether the page took the files of a "complete" command; empty when
// it does not apply.
std::vector<Value> complete_upload(Uploads& uploads, const Uuid& stream, const Uuid& id, std::uint64_t sequence,
                                   bool accepted);

// Ends the pending request, removing its batch folder: its "closed" message, or nothing.
std::vector<Value> abort_upload(Uploads& uploads);

}  // namespace bridge::files
