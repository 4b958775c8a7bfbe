#include "bridge/sources/host_program.hpp"

#include "common/core/files.hpp"

namespace bridge::host_program {

common::Result<Connection> Connection::from_json(std::string_view bytes) {
  return common::json::from_text<Connection>(bytes);
}

std::ostream& operator<<(std::ostream& os, const Connection& v) { return os << members::debug_text(v); }

common::Result<std::optional<Connection>> read_connection_file(const std::filesystem::path& path) {
  auto content = common::files::read_capped(path, connection_record_limit);
  if (!content.ok()) {
    if (content.error().kind() == common::ErrorKind::too_large) return std::optional<Connection>{};
    return common::fail(std::string(connection_unreadable));
  }
  if (!*content) return std::optional<Connection>{};
  auto record = Connection::from_json(**content);
  if (!record.ok()) return std::optional<Connection>{};
  return std::optional<Connection>(std::move(record).value());
}

common::Result<Link> Link::from_json(std::string_view output) { return common::json::from_text<Link>(output); }

common::Result<std::vector<Window>> Window::list_from_json(std::string_view output) {
  return common::json::from_text<std::vector<Window>>(output);
}

common::Result<std::vector<Entry>> Entry::list_from_json(std::string_view output) {
  return common::json::from_text<std::vector<Entry>>(output);
}

}  // namespace bridge::host_program
