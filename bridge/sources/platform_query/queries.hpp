// The answers of the query helper: each query reads its input document and
// gives the text to print, or an error (the helper then exits with status 1).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "bridge/sources/platform_query/proc.hpp"
#include "common/core/error.hpp"

namespace bridge::platform_query {

// Who asks: the helper's own process, as the /proc tree shows it.
struct Context {
  ProcTree proc;
  pid_t self = 0;
  uid_t user = 0;
  std::optional<std::string> session;

  // The running helper on the real /proc.
  static Context current();
};

// A trusted executable: a regular file owned by root, executable by root and
// writable by nobody else, whose real path (links followed) lies under /usr or
// /opt. Gives that real path; none when the file is not trusted.
std::optional<std::string> trusted_real_path(const std::string& path);
bool is_trusted_executable(const std::string& path);

common::Result<std::string> app_window_verify(const Context& context, std::string_view input);
common::Result<std::string> browser_process_query(const Context& context, std::string_view input);
common::Result<std::string> process_info(const Context& context, std::string_view input);
common::Result<std::string> app_stop(const Context& context, std::string_view input);
common::Result<std::string> host_process_count(const Context& context, std::string_view stem);
common::Result<std::string> window_list_by_ids(const Context& context, std::string_view input);

}  // namespace bridge::platform_query
