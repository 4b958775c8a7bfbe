#include "host/startup/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "common/core/fd.hpp"
#include "common/core/files.hpp"

namespace startup {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool write_output(const std::filesystem::path& path, std::string_view text, bool private_file) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);  // the write decides
  if (private_file) return common::files::write_atomic(path, text).ok();

  // A list others may read: written in place, not through the owner-only writer.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool written = common::write_all(fd.get(), text).ok();
  return fd.close() == 0 && written;
}

}  // namespace startup
