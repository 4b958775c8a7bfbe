// The host's two state files and its printed JSON documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"
#include "host/formats/message_channel.hpp"

namespace host_files {

using message_channel::WindowBounds;

// "host-state.json": the saved device credentials.
struct HostCredentialState {
  std::string desk_user_uuid;
  std::string desk_user_password;
  std::string desk_user_instance_id;  // "" when the file has none

  static common::Result<HostCredentialState> from_json(std::string_view text);
  // Pretty text without a final line feed, as the file holds it.
  static std::string serialize(const HostCredentialState& state);

  friend bool operator==(const HostCredentialState&, const HostCredentialState&) = default;
};

// "connection.json" and the printed link record.
struct ConnectionRecord {
  std::string instance_id;
  std::string device;
  std::string password;
  std::string url;
  std::optional<std::string> screen_url;
  std::string updated_at;  // RFC 3339 UTC, "+00:00"

  static common::Result<ConnectionRecord> from_json(std::string_view text);
  // Pretty text without a final line feed, as the file holds it.
  static std::string serialize(const ConnectionRecord& record);

  friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};

// One element of the window list printed by --list-apps --json.
struct AppWindowListEntry {
  std::string id;
  std::uint64_t hwnd = 0;
  std::optional<std::uint32_t> pid;  // written as null when unknown
  std::string app_name;
  std::string title;
  std::optional<WindowBounds> bounds;  // left out when none
};

// The window list document: a pretty array followed by a line feed.
std::string window_list_document(std::span<const AppWindowListEntry> entries);
// The printed link record: the pretty record followed by a line feed.
std::string link_record_document(const ConnectionRecord& record);

// Writes `text` to `path` atomically (temporary file, fsync, rename), mode 0600,
// creating missing parent folders with mode 0700.
// The file is readable by its owner only (it holds the device password).
common::Result<void> write_file(const std::filesystem::path& path, std::string_view text);

common::Result<void> write_credential_state(const std::filesystem::path& path, const HostCredentialState& state);
common::Result<void> write_connection_record(const std::filesystem::path& path, const ConnectionRecord& record);

}  // namespace host_files
