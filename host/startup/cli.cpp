#include "host/startup/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "common/core/text.hpp"

namespace cli {
namespace {

constexpr const char* kAbout =
    "QvTandry configuration-driven headless host (Boost.Asio runtime, GStreamer WebRTC, OpenSSL TLS)";
constexpr const char* kUsage = "Usage: tandry-host [OPTIONS]";

struct Option {
  std::string long_name;  // without "--"
  char short_name = 0;
  std::string value_name;  // empty for a flag
  std::string help;
  std::string default_value;
  bool hidden = false;
};

const std::vector<Option>& options() {
  static const std::vector<Option> all = {
      {"accessibility-status", 0, "",
       "Report this process's macOS accessibility permission as JSON, without starting a host"},
      {"request-accessibility", 0, "",
       "Ask macOS to authorize this process for accessibility, then report current status as JSON"},
      {"config", 'c', "CONFIG", "Path to host configuration file (`config/host.toml`)", "config/host.toml"},
      {"print-link", 0, "",
       "Export current device remote control invite link and exit (compatible with legacy `--print-link`)"},
      {"list-apps", 0, "", "List currently detected visible application windows and exit"},
      {"json", 0, "", "Output JSON record when used with `--print-link` or `--list-apps`"},
      {"timeout", 0, "TIMEOUT", "Wait timeout in seconds when used with `--print-link`", "15"},
      {"output", 0, "OUTPUT", "Optional file path to write `--print-link` or `--list-apps` output"},
      {"user", 0, "USER", "Optional target OS username when used with `--print-link`"},
      {"mode", 0, "MODE", "Optional stream mode when used with `--print-link` (`screen` or `app`)"},
      {"app", 0, "APP",
       "Optional target application keyword or executable name when used with `--print-link` (implies `--mode "
       "app`)"},
      {"reset-credentials", 0, "", "Force regeneration of device credentials on startup"},
      {"personal-device", 0, "", "Personal Bridge device (Windows or macOS). Skip Aliyun instance metadata"},
      {"exit-on-stdin-close", 0, "", "Exit if the Bridge that launched this host closes its stdin pipe", "", true},
  };
  return all;
}

// How an option is named in refusals: "--config <CONFIG>" for valued options.
std::string display_name(const Option& o) {
  std::string s = "--" + o.long_name;
  if (!o.value_name.empty()) s += " <" + o.value_name + ">";
  return s;
}

ParseOutcome refuse(const std::string& message) {
  ParseOutcome r;
  r.err = "error: " + message + "\n\n" + kUsage + "\n\nFor more information, try '--help'.\n";
  r.status = 2;
  return r;
}

// Rust's reading of an unsigned 64-bit decimal number, with its reasons.
std::optional<std::string> parse_u64(const std::string& text, std::uint64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return "number too large to fit in target type";
  out = v;
  return std::nullopt;
}

}  // namespace

std::string help_text() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : options()) {
    if (o.hidden) continue;
    std::string left = o.short_name ? std::string("  -") + o.short_name + ", " : std::string("      ");
    left += display_name(o);
    std::string right = o.help;
    if (!o.default_value.empty()) right += " [default: " + o.default_value + "]";
    rows.emplace_back(left, right);
  }
  rows.emplace_back("  -h, --help", "Print help");
  rows.emplace_back("  -V, --version", "Print version");
  std::size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  std::string out = std::string(kAbout) + "\n\n" + kUsage + "\n\nOptions:\n";
  for (const auto& [l, r] : rows) out += l + std::string(width - l.size() + 2, ' ') + r + "\n";
  return out;
}

ParseOutcome parse_arguments(const std::vector<std::string>& argv) {
  CliArgs args;
  std::set<std::string> seen;
  std::vector<std::string> given;  // long names in the order given
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const Option* opt = nullptr;
    std::optional<std::string> inline_value;
    if (arg == "-h" || arg == "--help") return ParseOutcome{std::nullopt, help_text(), "", 0};
    if (arg == "-V" || arg == "--version")
      return ParseOutcome{std::nullopt, std::string(kProgramName) + " " + kVersion + "\n", "", 0};
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      for (const auto& o : options())
        if (o.long_name == name) opt = &o;
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      for (const auto& o : options())
        if (o.short_name == arg[1]) opt = &o;
      if (opt && arg.size() > 2) inline_value = arg[2] == '=' ? arg.substr(3) : arg.substr(2);
    }
    if (!opt) {
      if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && arg.size() > 2) return refuse("unexpected argument '" + arg.substr(0, 2) + "' found");
      return refuse("unexpected argument '" + arg + "' found");
    }
    if (seen.count(opt->long_name)) return refuse("the argument '" + display_name(*opt) + "' cannot be used multiple times");
    seen.insert(opt->long_name);
    given.push_back(opt->long_name);
    std::string value;
    if (!opt->value_name.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
        value = argv[++i];
      } else {
        return refuse("a value is required for '" + display_name(*opt) + "' but none was supplied");
      }
    } else if (inline_value) {
      return refuse("unexpected value '" + *inline_value + "' for '--" + opt->long_name + "' found; no more were expected");
    }
    const std::string& n = opt->long_name;
    auto text_value = [&](std::optional<std::string>& slot) -> bool {
      if (!common::text::is_valid_utf8(value)) return false;
      slot = value;
      return true;
    };
    if (n == "accessibility-status") args.accessibility_status = true;
    else if (n == "request-accessibility") args.request_accessibility = true;
    else if (n == "config") args.config = value;
    else if (n == "print-link") args.print_link = true;
    else if (n == "list-apps") args.list_apps = true;
    else if (n == "json") args.json = true;
    else if (n == "timeout") {
      if (auto reason = parse_u64(value, args.timeout))
        return refuse("invalid value '" + value + "' for '" + display_name(*opt) + "': " + *reason);
    } else if (n == "output") args.output = std::filesystem::path(value);
    else if (n == "user" || n == "mode" || n == "app") {
      auto& slot = n == "user" ? args.user : n == "mode" ? args.mode : args.app;
      if (!text_value(slot)) return refuse("invalid UTF-8 was detected in one or more arguments");
    } else if (n == "reset-credentials") args.reset_credentials = true;
    else if (n == "personal-device") args.personal_device = true;
    else if (n == "exit-on-stdin-close") args.exit_on_stdin_close = true;
  }
  // Conflicts, named in the order given.
  static const std::map<std::string, std::vector<std::string>> conflicts = {
      {"accessibility-status", {"request-accessibility", "list-apps", "print-link"}},
      {"request-accessibility", {"accessibility-status", "list-apps", "print-link"}},
  };
  for (const auto& first : given) {
    auto it = conflicts.find(first);
    if (it == conflicts.end()) continue;
    for (const auto& other : given)
      for (const auto& c : it->second)
        if (other == c) return refuse("the argument '--" + first + "' cannot be used with '--" + other + "'");
  }
  return ParseOutcome{std::move(args), "", "", 0};
}

CliArgs CliArgs::parse(int argc, char** argv) {
  std::vector<std::string> list;
  for (int i = 1; i < argc; ++i) list.emplace_back(argv[i]);
  ParseOutcome outcome = parse_arguments(list);
  if (outcome.args) return std::move(*outcome.args);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.status);
}

}  // namespace cli
