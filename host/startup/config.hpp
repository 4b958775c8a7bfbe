// The host's settings: config/host.toml with environment overrides of the
// service addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"

namespace config {

// The service origin used when neither the file nor the environment names one.
inline constexpr const char* kBuiltinServiceBase = "https://api.qvtandry.example";
// The cloud provider's instance-metadata service (plain HTTP, link-local).
inline constexpr const char* kBuiltinMetadataBase = "http://100.100.100.200";

struct SignalingSection {
  std::string api_base_url = kBuiltinServiceBase;
  std::string ws_base_url = kBuiltinServiceBase;
  std::string web_invite_base_url = kBuiltinServiceBase;
  friend bool operator==(const SignalingSection&, const SignalingSection&) = default;
};

struct IdentitySection {
  std::string state_file = "~/.qv_tandry/host-state.json";
  std::string connection_file = "~/.qv_tandry/connection.json";
  bool cloud_instance_isolation = true;
  std::uint64_t metadata_timeout_secs = 60;
  // Where the instance id is asked for ("/latest/meta-data/instance-id" is appended).
  std::string metadata_base_url = kBuiltinMetadataBase;
  friend bool operator==(const IdentitySection&, const IdentitySection&) = default;
};

struct CaptureSection {
  std::string default_quality = "balanced";
  std::string preferred_codec = "auto";
  std::string initial_target = "none";
  bool respect_activity_lease = true;
  std::uint64_t activity_lease_ttl_ms = 30000;
  friend bool operator==(const CaptureSection&, const CaptureSection&) = default;
};

struct ImageTransferSection {
  bool enabled = true;
  friend bool operator==(const ImageTransferSection&, const ImageTransferSection&) = default;
};

struct HostConfig {
  SignalingSection signaling;
  IdentitySection identity;
  CaptureSection capture;
  ImageTransferSection image_transfer;

  // Reads the file at `path` (defaults when there is none, or when its
  // metadata cannot be read), then applies the environment overrides.
  static common::Result<HostConfig> load(const std::optional<std::filesystem::path>& path);
  // Maps a whole TOML document; errors start "TOML parse error at line L, column C".
  static common::Result<HostConfig> from_toml(std::string_view text);

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

// "~/rest" and "~\rest" name rest under the home folder; everything else is
// taken as it is.
std::filesystem::path expand_home(std::string_view path);

}  // namespace config
