// Answers of the service's HTTP API and the login request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/error.hpp"

namespace service_api {

struct DeskUserCredentials {
  std::string uuid;
  std::string password;

  // The login request body: {"uuid":...,"password":...}, compact.
  static std::string serialize(const DeskUserCredentials& credentials);
};

struct IceServerConfig {
  nlohmann::json urls;  // any JSON value, taken unchanged
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct IceServersResponseData {
  std::vector<IceServerConfig> ice_servers;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> refresh_after;
};

template <class T>
struct ApiResponse {
  std::int32_t code = 0;
  T data;
  std::string message;

  // Reads a complete response body (strict: no repeated members, nothing but white space
  // after it, at most 127 levels, errors end with " at line L column C").
  static common::Result<ApiResponse> from_json(std::string_view text);
};

extern template struct ApiResponse<DeskUserCredentials>;
extern template struct ApiResponse<IceServersResponseData>;

}  // namespace service_api
