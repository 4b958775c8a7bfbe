// Who this host is (machine and OS user), the device credentials that belong
// to that identity, and the two state files that keep them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.hpp"
#include "common/net/http.hpp"
#include "host/formats/host_files.hpp"
#include "host/startup/config.hpp"

namespace identity {

// The time limit of every request to the service.
inline constexpr std::chrono::seconds kServiceRequestTimeout{10};

std::string normalize_os_user(std::string_view user);
bool is_valid_user_name(std::string_view name);
std::string personal_identity(const std::optional<std::string>& user);
std::string cloud_identity(std::string_view instance_id, const std::optional<std::string>& user);
std::string identity_key(bool personal_device, bool cloud_instance_isolation, std::string_view instance_id,
                         const std::optional<std::string>& user);
bool identity_changed(std::string_view saved, std::string_view current);

// Never fails: what cannot be learnt gives an identity without instance id.
boost::asio::awaitable<std::string> resolve_host_identity(bool personal_device, const config::HostConfig& config,
                                                          std::optional<std::string> user,
                                                          std::uint64_t limit_secs,
                                                          common::net::HttpClient& client);

// Both files are replaced atomically, readable by their owner only, in
// folders created for the owner only.
common::Result<void> write_credential_state(const std::filesystem::path& path,
                                            const host_files::HostCredentialState& state);
common::Result<void> write_connection_record(const std::filesystem::path& path,
                                             const host_files::ConnectionRecord& record);

struct Credentials {
  std::string desk_user_uuid;
  std::string desk_user_password;
  host_files::ConnectionRecord record;
};

// Reads the saved credentials (unless `reset`), logs in with them or has the
// service create new ones, then writes host-state.json and connection.json.
boost::asio::awaitable<common::Result<Credentials>> obtain_credentials(const config::HostConfig& config,
                                                                      common::net::HttpClient& client,
                                                                      std::string host_identity, bool reset);

}  // namespace identity
