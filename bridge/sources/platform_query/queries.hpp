// The answers of the query helper: each query reads its input document and
// gives the text to print, or an error (the helper then exits with status 1).
#pragma once

#include <sys/types.h>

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

// A trusted executable: a regular file owned by root, writable by nobody else,
// whose real path lies under /usr or /opt.
bool is_trusted_executable(const std::string& path);

common::Result<std::string> app_window_verify(const Context& context, std::string_view input);
common::Result<std::string> browser_process_query(const Context& context, std::string_view input);
common::Result<std::string> process_info(const Context& context, std::string_view input);
common::Result<std::string> app_stop(const Context& context, std::string_view input);
common::Result<std::string> host_process_count(const Context& context, std::string_view stem);
common::Result<std::string> window_list_by_ids(const Context& context, std::string_view input);

}  // namespace bridge::platform_query
