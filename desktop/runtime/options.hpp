// The desktop program's command line: --data-dir, --server and --autostart, each
// with its environment variable (DATA_DIR, SERVER, AUTOSTART); the command line
// wins.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop {

struct Options {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> server;
  bool autostart = false;
};

// What the parser asks the process to do instead of running: print `text` on
// the standard output (help, version; status 0) or the standard error (usage
// errors; status 2), then exit.
struct ParseExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

using Environment = std::function<std::optional<std::string>(const char* name)>;

// `args` holds the program path first. Never fails otherwise.
std::variant<Options, ParseExit> parse_options(const std::vector<std::string>& args, const Environment& env);

// The process environment.
std::optional<std::string> process_environment(const char* name);


}  // namespace desktop
