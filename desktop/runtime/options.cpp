#include "desktop/runtime/options.hpp"

#include <cstdlib>

#include "desktop/runtime/product.hpp"

namespace desktop {

namespace {

std::string usage_line() { return "Usage: " + std::string(kProgramName) + " [OPTIONS]\n"; }

ParseExit usage_error(const std::string& what) {
  return ParseExit{2, true, "error: " + what + "\n\n" + usage_line() + "\nFor more information, try '--help'.\n"};
}

std::string help_text() {
  std::string t = std::string(kAbout) + "\n\n" + usage_line() + "\nOptions:\n";
  t += "      --data-dir <DATA_DIR>  [env: DATA_DIR=]\n";
  t += "      --server <SERVER>      [env: SERVER=]\n";
  t += "      --autostart            [env: AUTOSTART=]\n";
  t += "  -h, --help                 Print help\n";
  t += "  -V, --version              Print version\n";
  return t;
}

}  // namespace


std::optional<std::string> process_environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::variant<Options, ParseExit> parse_options(const std::vector<std::string>& args, const Environment& env) {
  Options o;
  bool data_dir_given = false, server_given = false, autostart_given = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return ParseExit{0, false, help_text()};
    if (a == "-V" || a == "--version") {
      std::string text(kProgramName);
      text.append(" ").append(kVersion).append("\n");
      return ParseExit{0, false, std::move(text)};
    }
    std::string name = a, value;
    bool inline_value = false;
    if (a.rfind("--", 0) == 0) {
      if (const auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inline_value = true;
      }
    }
    if (name == "--data-dir" || name == "--server") {
      const std::string shown = name == "--data-dir" ? "--data-dir <DATA_DIR>" : "--server <SERVER>";
      bool& given = name == "--data-dir" ? data_dir_given : server_given;
      if (given) return usage_error("the argument '" + shown + "' cannot be used multiple times");
      if (!inline_value) {
        if (i + 1 >= args.size()) return usage_error("a value is required for '" + shown + "' but none was supplied");
        value = args[++i];
      }
      given = true;
      if (name == "--data-dir") o.data_dir = std::filesystem::path(value);
      else o.server = value;
      continue;
    }
    if (name == "--autostart") {
      if (inline_value) return usage_error("unexpected value '" + value + "' for '--autostart' found; no more were expected");
      if (autostart_given) return usage_error("the argument '--autostart' cannot be used multiple times");
      autostart_given = true;
      o.autostart = true;
      continue;
    }
    return usage_error("unexpected argument '" + a + "' found");
  }
  const auto from_env = [&](const char* var) -> std::optional<std::string> {
    auto v = env ? env(var) : std::nullopt;
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (!data_dir_given)
    if (auto v = from_env("DATA_DIR")) o.data_dir = std::filesystem::path(*v);
  if (!server_given)
    if (auto v = from_env("SERVER")) o.server = *v;
  if (!autostart_given)
    if (auto v = from_env("AUTOSTART")) {
      if (*v == "true") o.autostart = true;
      else if (*v == "false") o.autostart = false;
      else
        return usage_error("invalid value '" + *v + "' for '--autostart'\n  [possible values: true, false]");
    }
  return o;
}

}  // namespace desktop
