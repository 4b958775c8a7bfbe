// What the host program writes and prints for the desktop: its connection
// record, the link of a link query, window lists, and process names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/formats/members.hpp"

namespace bridge::host_program {

// connection.json as the host writes it. Unknown members are refused.
struct Connection {
  std::string instance_id;
  std::string url;
  std::string screen_url;
  std::string device;
  members::Secret password;
  std::string updated_at;

  static common::Result<Connection> from_json(std::string_view bytes);

  friend bool operator==(const Connection&, const Connection&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Connection& v);
};
constexpr auto describe(common::json::For<Connection>) {
  using namespace common::json;
  return record<Connection>("Connection", required("instanceId", &Connection::instance_id),
                            required("url", &Connection::url), required("screenUrl", &Connection::screen_url),
                            required("device", &Connection::device), required("password", &Connection::password),
                            required("updatedAt", &Connection::updated_at));
}

// The largest connection record that is read at all.
inline constexpr std::size_t connection_record_limit = 16384;

// The failure to open or read connection.json other than its absence.
inline constexpr std::string_view connection_unreadable = "无法读取画面连接记录，请检查文件权限。";

// Reads connection.json at `path`: none when the file is missing, longer than
// the limit, or not a connection record; the error `connection_unreadable`
// when it cannot be opened or read. The record's contents are not checked here.
common::Result<std::optional<Connection>> read_connection_file(const std::filesystem::path& path);

// The output of a link query. Other members (the rest of the connection
// record) are skipped.
struct Link {
  std::string url;
  std::string screen_url;

  static common::Result<Link> from_json(std::string_view output);

  friend bool operator==(const Link&, const Link&) = default;
};
constexpr auto describe(common::json::For<Link>) {
  using namespace common::json;
  return record<Link>("Link", required("url", &Link::url), required("screenUrl", &Link::screen_url)).skip_unknown();
}

// One window of a window list. Other members (hwnd, bounds) are skipped.
struct Window {
  std::string id;
  std::uint32_t pid = 0;
  std::string title;
  std::string app_name;
  std::optional<std::string> app_user_model_id;

  static common::Result<std::vector<Window>> list_from_json(std::string_view output);

  friend bool operator==(const Window&, const Window&) = default;
};
constexpr auto describe(common::json::For<Window>) {
  using namespace common::json;
  return record<Window>("Window", required("id", &Window::id), required("pid", &Window::pid),
                        required("title", &Window::title), required("app_name", &Window::app_name),
                        optional("app_user_model_id", &Window::app_user_model_id))
      .skip_unknown();
}

// One named process of the window names script's list.
struct Entry {
  std::uint32_t pid = 0;
  std::string name;

  static common::Result<std::vector<Entry>> list_from_json(std::string_view output);

  friend bool operator==(const Entry&, const Entry&) = default;
};
constexpr auto describe(common::json::For<Entry>) {
  using namespace common::json;
  return record<Entry>("Entry", required("pid", &Entry::pid), required("name", &Entry::name)).skip_unknown();
}

}  // namespace bridge::host_program
