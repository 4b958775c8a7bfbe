#include "bridge/formats/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include <dirent.h>

#include "common/core/encodings.hpp"
#include "common/core/files.hpp"
#include "common/core/random.hpp"

namespace bridge::files {
namespace {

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
  if (data.size() < 4 || data.size() > 32768) return bad();
  auto bytes = common::encoding::base64_decode(data);
  // Only the canonical encoding of the bytes is taken.
  if (!bytes || bytes->empty() || bytes->size() > 24576 || common::encoding::base64_encode(*bytes) != data)
    return bad();
  return std::move(*bytes);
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

namespace {

namespace fs = std::filesystem;

common::Error fs_error(std::string_view what, const fs::path& path, int err) {
  return common::Error(std::string(what) + " " + path.string()).caused_by(common::os_error_text(err));
}

Uuid random_uuid() {
  Uuid id;
  id.bytes = common::random::uuid_v4_bytes();
  return id;
}

// Removes a folder with everything inside; failures are ignored.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

common::Result<void> sweep_stale_batches(const fs::path& root, WallTime wall_now) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) return fs_error("cannot list", root, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fs_error("cannot list", root, errno);
      return {};
    }
    const std::string_view name(entry->d_name);
    if (!name.starts_with("batch-") || !Uuid::parse(name.substr(6))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fs_error("cannot inspect", root / name, errno);
    if (!S_ISDIR(st.st_mode)) continue;
    const WallTime modified{std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (wall_now - modified > stale_batch_age) remove_tree(root / name);
  }
}

}  // namespace

Uploads::Uploads(Uploads&& other) noexcept : root(std::move(other.root)), pending(std::move(other.pending)) {
  other.pending.reset();
}

Uploads& Uploads::operator=(Uploads&& other) noexcept {
  if (this != &other) {
    abort_upload(*this);
    root = std::move(other.root);
    pending = std::move(other.pending);
    other.pending.reset();
  }
  return *this;
}

Uploads::~Uploads() { abort_upload(*this); }

common::Result<std::vector<Value>> open_request(Uploads& uploads, const Uuid& stream, const Options& options,
                                                Instant now, WallTime wall_now) {
  if (members::units(options.accept) > max_accept_units) return common::fail("invalid file options");
  std::vector<Value> messages = abort_upload(uploads);

  struct stat st {};
  if (::stat(uploads.root.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(uploads.root, ec);
    if (ec) return fs_error("cannot create", uploads.root, ec.value());
  }
  if (::lstat(uploads.root.c_str(), &st) != 0) return fs_error("cannot inspect", uploads.root, errno);
  if (S_ISLNK(st.st_mode)) return common::fail("附件目录不能是链接。");
  ORVELLA_TRY(common::files::restrict_to_current_user(uploads.root, true));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(uploads.root.c_str(), nullptr), &std::free);
  if (!real) return fs_error("cannot resolve", uploads.root, errno);
  uploads.root = real.get();

  ORVELLA_TRY(sweep_stale_batches(uploads.root, wall_now));

  const fs::path batch = uploads.root / ("batch-" + random_uuid().to_string());
  if (::mkdir(batch.c_str(), 0700) != 0) return fs_error("cannot create", batch, errno);
  if (auto restricted = common::files::restrict_to_current_user(batch, true); !restricted) {
    remove_tree(batch);
    return std::move(restricted).error();
  }

  PendingUpload pending;
  pending.options = options;
  pending.batch = batch;
  pending.deadline = now + request_lifetime;
  pending.stream = stream;
  pending.id = random_uuid();
  messages.push_back(open_event(stream, pending.id, options));
  uploads.pending = std::move(pending);
  return messages;
}

namespace {

// One action of the pending request; false: the request fails.
bool begin_file(PendingUpload& p, const Begin& begin) {
  const std::size_t allowed = p.options.multiple ? max_multiple_files : max_single_files;
  // The name must also fit one file-system name.
  if (!check_file_name(begin.name) || begin.name.size() > 255 || begin.size > max_file_bytes || p.current ||
      p.completed.size() >= allowed || p.committed + begin.size > max_request_bytes)
    return false;
  const fs::path folder = p.batch / std::to_string(p.completed.size());
  if (::mkdir(folder.c_str(), 0700) != 0) return false;
  if (!common::files::restrict_to_current_user(folder, true)) return false;
  const fs::path path = folder / begin.name;
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  if (!common::files::restrict_to_current_user(path, false)) return false;
  p.current = CurrentFile{path, std::move(fd), begin.size, 0};
  return true;
}

bool write_chunk(PendingUpload& p, const Chunk& chunk) {
  auto bytes = decode_chunk(chunk.data);
  if (!bytes || !p.current) return false;
  CurrentFile& file = *p.current;
  if (chunk.offset != file.received || bytes->size() > file.size - file.received) return false;
  if (!common::write_all(file.handle.get(), *bytes)) return false;
  file.received += bytes->size();
  return true;
}

bool end_file(PendingUpload& p) {
  if (!p.current || p.current->received != p.current->size) return false;
  if (::fsync(p.current->handle.get()) != 0) return false;
  p.completed.push_back(p.current->path);
  p.committed += p.current->size;
  p.current.reset();
  return true;
}

}  // namespace

common::Result<Outcome> handle_command(Uploads& uploads, const Value& value, Instant now) {
  auto command = read_command(value);
  if (!command) return std::move(command).error();
  Outcome outcome;
  auto& p = uploads.pending;
  if (!p || command->stream != p->stream || command->id != p->id) {
    outcome.messages.push_back(ack_event(command->stream, command->id, command->sequence, false, failed_text));
    return outcome;
  }
  const Uuid stream = p->stream;
  const Uuid id = p->id;
  const auto fail_request = [&] {
    outcome.messages = abort_upload(uploads);
    outcome.messages.push_back(ack_event(stream, id, command->sequence, false, failed_text));
    outcome.files.emplace();
    return outcome;
  };
  if (now > p->deadline || p->completing || command->sequence != p->last_sequence + 1) return fail_request();
  p->last_sequence = command->sequence;

  bool ok = false;
  if (const auto* begin = std::get_if<Begin>(&command->action)) {
    ok = begin_file(*p, *begin);
  } else if (const auto* chunk = std::get_if<Chunk>(&command->action)) {
    ok = write_chunk(*p, *chunk);
  } else if (std::holds_alternative<End>(command->action)) {
    ok = end_file(*p);
  } else if (std::holds_alternative<Complete>(command->action)) {
    if (p->current || p->completed.empty()) return fail_request();
    p->completing = true;
    outcome.files = p->completed;
    return outcome;
  } else {
    outcome.messages = abort_upload(uploads);
    outcome.files.emplace();
    ok = true;
  }
  if (!ok) return fail_request();
  outcome.messages.push_back(ack_event(stream, id, command->sequence, true, ""));
  return outcome;
}

std::vector<Value> complete_upload(Uploads& uploads, const Uuid& stream, const Uuid& id, std::uint64_t sequence,
                                   bool accepted) {
  auto& p = uploads.pending;
  if (!p || !p->completing || p->stream != stream || p->id != id || p->last_sequence != sequence) return {};
  std::vector<Value> messages;
  if (accepted) {
    // The page reads the files now: they stay until a later sweep.
    uploads.pending.reset();
    messages.push_back(closed_event(stream, id));
  } else {
    messages = abort_upload(uploads);
  }
  messages.push_back(ack_event(stream, id, sequence, accepted, accepted ? "" : refused_text));
  return messages;
}

std::vector<Value> abort_upload(Uploads& uploads) {
  if (!uploads.pending) return {};
  PendingUpload p = std::move(*uploads.pending);
  uploads.pending.reset();
  p.current.reset();  // closed without flushing
  remove_tree(p.batch);
  return {closed_event(p.stream, p.id)};
}

}  // namespace bridge::files
