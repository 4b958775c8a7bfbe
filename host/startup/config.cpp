#include "host/startup/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "common/core/files.hpp"
#include "common/core/paths.hpp"
#include "common/core/text.hpp"

namespace config {
namespace {

std::string line_of(std::string_view text, std::uint32_t line) {
  std::uint32_t n = 1;
  std::size_t start = 0;
  while (n < line) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
    ++n;
  }
  auto end = text.find('\n', start);
  std::string out(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

common::Error toml_error(std::string_view text, const toml::source_region& where, const std::string& reason) {
  const auto line = std::max<std::uint32_t>(1, where.begin.line);
  const auto column = std::max<std::uint32_t>(1, where.begin.column);
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string msg = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  msg += gutter + " |\n";
  msg += number + " | " + line_of(text, line) + "\n";
  msg += gutter + " | " + std::string(column - 1, ' ') + "^\n";
  msg += reason;
  return common::fail(msg);
}

std::string describe(const toml::node& node) {
  std::ostringstream os;
  switch (node.type()) {
    case toml::node_type::string: return "string \"" + std::string(*node.value<std::string>()) + "\"";
    case toml::node_type::integer: return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point: os << "floating point `" << *node.value<double>() << "`"; return os.str();
    case toml::node_type::boolean: return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "datetime";
  }
}

struct Mapper {
  std::string_view text;

  common::Error wrong(const toml::node& node, const char* expected) const {
    return toml_error(text, node.source(), "invalid type: " + describe(node) + ", expected " + expected);
  }

  common::Result<void> text_key(const toml::table& t, const char* key, std::string& out) const {
    const toml::node* n = t.get(key);
    if (!n) return common::ok();
    if (!n->is_string()) return wrong(*n, "a string");
    out = *n->value<std::string>();
    return common::ok();
  }
  common::Result<void> flag_key(const toml::table& t, const char* key, bool& out) const {
    const toml::node* n = t.get(key);
    if (!n) return common::ok();
    if (!n->is_boolean()) return wrong(*n, "a boolean");
    out = *n->value<bool>();
    return common::ok();
  }
  common::Result<void> number_key(const toml::table& t, const char* key, std::uint64_t& out) const {
    const toml::node* n = t.get(key);
    if (!n) return common::ok();
    if (!n->is_integer()) return wrong(*n, "u64");
    const std::int64_t v = *n->value<std::int64_t>();
    if (v < 0)
      return toml_error(text, n->source(), "invalid value: integer `" + std::to_string(v) + "`, expected u64");
    out = static_cast<std::uint64_t>(v);
    return common::ok();
  }
  common::Result<const toml::table*> section(const toml::table& root, const char* name, const char* type) const {
    const toml::node* n = root.get(name);
    if (!n) return static_cast<const toml::table*>(nullptr);
    if (!n->is_table()) return wrong(*n, type);
    return n->as_table();
  }
};

void apply_override(const char* variable, std::string& key) {
  const char* value = std::getenv(variable);
  if (!value) return;
  const std::string_view v(value);
  if (!common::text::is_valid_utf8(v) || common::text::trim(v).empty()) return;
  key = std::string(v);
}

}  // namespace

common::Result<HostConfig> HostConfig::from_toml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return toml_error(text, e.source(), std::string(e.description()));
  }
  HostConfig cfg;
  const Mapper m{text};
  auto sig = m.section(root, "signaling", "struct SignalingSection");
  if (!sig.ok()) return std::move(sig).error();
  if (const toml::table* t = *sig) {
    ORVELLA_TRY(m.text_key(*t, "api_base_url", cfg.signaling.api_base_url));
    ORVELLA_TRY(m.text_key(*t, "ws_base_url", cfg.signaling.ws_base_url));
    ORVELLA_TRY(m.text_key(*t, "web_invite_base_url", cfg.signaling.web_invite_base_url));
  }
  auto id = m.section(root, "identity", "struct IdentitySection");
  if (!id.ok()) return std::move(id).error();
  if (const toml::table* t = *id) {
    ORVELLA_TRY(m.text_key(*t, "state_file", cfg.identity.state_file));
    ORVELLA_TRY(m.text_key(*t, "connection_file", cfg.identity.connection_file));
    ORVELLA_TRY(m.flag_key(*t, "cloud_instance_isolation", cfg.identity.cloud_instance_isolation));
    ORVELLA_TRY(m.number_key(*t, "metadata_timeout_secs", cfg.identity.metadata_timeout_secs));
    ORVELLA_TRY(m.text_key(*t, "metadata_base_url", cfg.identity.metadata_base_url));
  }
  auto cap = m.section(root, "capture", "struct CaptureSection");
  if (!cap.ok()) return std::move(cap).error();
  if (const toml::table* t = *cap) {
    ORVELLA_TRY(m.text_key(*t, "default_quality", cfg.capture.default_quality));
    ORVELLA_TRY(m.text_key(*t, "preferred_codec", cfg.capture.preferred_codec));
    ORVELLA_TRY(m.text_key(*t, "initial_target", cfg.capture.initial_target));
    ORVELLA_TRY(m.flag_key(*t, "respect_activity_lease", cfg.capture.respect_activity_lease));
    ORVELLA_TRY(m.number_key(*t, "activity_lease_ttl_ms", cfg.capture.activity_lease_ttl_ms));
  }
  auto img = m.section(root, "image_transfer", "struct ImageTransferSection");
  if (!img.ok()) return std::move(img).error();
  if (const toml::table* t = *img) ORVELLA_TRY(m.flag_key(*t, "enabled", cfg.image_transfer.enabled));
  return cfg;
}

common::Result<HostConfig> HostConfig::load(const std::optional<std::filesystem::path>& path) {
  HostConfig cfg;
  std::error_code ec;
  if (path && !path->empty() && std::filesystem::exists(std::filesystem::status(*path, ec)) && !ec) {
    auto read = common::files::read_capped(*path, std::numeric_limits<std::size_t>::max());
    if (!read.ok()) {
      // The operating system's description alone ("Is a directory (os error 21)"): the deepest cause.
      const common::Error& e = read.error();
      return e.causes().empty() ? e : common::Error(e.causes().back());
    }
    // Gone since its metadata was read.
    if (!read->has_value()) return common::os_error(ENOENT);
    const std::string text = std::move(**read);
    if (!common::text::is_valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
    auto parsed = from_toml(text);
    if (!parsed.ok()) return std::move(parsed).error();
    cfg = std::move(parsed).value();
  }
  apply_override("QV_TANDRY_API_BASE_URL", cfg.signaling.api_base_url);
  apply_override("QV_TANDRY_WS_BASE_URL", cfg.signaling.ws_base_url);
  apply_override("QV_TANDRY_WEB_INVITE_BASE_URL", cfg.signaling.web_invite_base_url);
  return cfg;
}

std::filesystem::path expand_home(std::string_view path) {
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    auto home = common::paths::home_dir();
    if (home.ok()) return *home / std::filesystem::path(path.substr(2));
  }
  return std::filesystem::path(path);
}

}  // namespace config
