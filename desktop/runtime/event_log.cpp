#include "desktop/runtime/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include "bridge/formats/log.hpp"
#include "common/core/fd.hpp"
#include "common/core/files.hpp"
#include "common/core/log.hpp"
#include "desktop/runtime/product.hpp"

namespace desktop::runtime {

using common::json::Value;

std::uint64_t time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
  if (ms >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

// Whether the last line failed: the first failure after a line that was written
// (or the first of all) is said once, the ones after it are not repeated.
std::atomic<bool> failing{false};

common::Result<void> write_line(const std::filesystem::path& log, const Value& event,
                                const std::filesystem::path& base) {
  const auto dir = log.parent_path();
  if (dir.empty()) return common::fail("no folder to write " + log.string() + " in");
  ORVELLA_TRY(base.empty() ? common::files::create_private_dir(dir) : common::files::create_private_dir(dir, base));
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  if (!ec && size >= kRotateAt) {
    const auto previous = dir / kPreviousLog;
    std::filesystem::remove(previous, ec);
    std::filesystem::rename(log, previous, ec);
  }
  common::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return common::fail("could not open " + log.string()).caused_by(common::os_error_text(errno));
  ORVELLA_TRY(common::write_all(fd.get(), common::json::write(event) + "\n"));
  return common::ok();
}

}  // namespace

void append_event(const std::filesystem::path& log, Value event, const std::filesystem::path& base) {
  if (event.is_object()) event["timeMs"] = time_ms();
  auto written = write_line(log, event, base);
  if (written.ok()) {
    failing.store(false);
    return;
  }
  if (!failing.exchange(true))
    common::log::warn(bridge::log::kDesktop, "event log line not written",
                      {{"log", log.string()}, {"error", bridge::log::causes(written.error())}});
}

Value start_event(const std::string& server) {
  Value v = Value::object();
  v["event"] = "application-start";
  v["server"] = server;
  v["version"] = std::string(kVersion);
  return v;
}

Value startup_failed_event(const std::string& error) {
  Value v = Value::object();
  v["event"] = "startup-failed";
  v["error"] = error;
  return v;
}

Value status_event(const std::string& server, const BridgeStatus& status) {
  Value v = Value::object();
  v["event"] = "bridge-status";
  v["server"] = server;
  v["service"] = bridge::agent::to_value(status.service);
  v["paired"] = status.paired;
  v["connectionId"] = status.connection_id ? Value(status.connection_id->to_string()) : Value(nullptr);
  v["error"] = status.error ? Value(*status.error) : Value(nullptr);
  return v;
}

common::async::awaitable<void> log_status_changes(std::filesystem::path log, std::filesystem::path base,
                                                  std::string server,
                                                  common::async::WatchReceiver<BridgeStatus> status) {
  for (;;) {
    const BridgeStatus seen = status.get_and_mark_seen();
    append_event(log, status_event(server, seen), base);
    if (!co_await status.changed()) break;
  }
}

}  // namespace desktop::runtime
