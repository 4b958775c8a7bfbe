// The command line of the host program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli {

inline constexpr const char* kProgramName = "tandry-host";
inline constexpr const char* kVersion = "0.4.7";

struct CliArgs {
  bool accessibility_status = false;
  bool request_accessibility = false;
  std::filesystem::path config = "config/host.toml";
  bool print_link = false;
  bool list_apps = false;
  bool json = false;
  std::uint64_t timeout = 15;
  std::optional<std::filesystem::path> output;
  std::optional<std::string> user;
  std::optional<std::string> mode;
  std::optional<std::string> app;
  bool reset_credentials = false;
  bool personal_device = false;
  bool exit_on_stdin_close = false;

  // Reads the process's arguments; --help, --version and a rejected command
  // line end the process here (status 0, 0 and 2).
  static CliArgs parse(int argc, char** argv);
};

// The outcome of reading a command line without acting on it: either the
// arguments, or what to print and the status to end with.
struct ParseOutcome {
  std::optional<CliArgs> args;
  std::string out;  // for standard output (--help, --version)
  std::string err;  // for standard error (a refusal)
  int status = 0;
};

// `argv` without the program name.
ParseOutcome parse_arguments(const std::vector<std::string>& argv);

std::string help_text();

}  // namespace cli
