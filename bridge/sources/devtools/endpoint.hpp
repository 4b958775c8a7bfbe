// Reading a DevTools HTTP endpoint on 127.0.0.1: one direct GET, no redirects,
// one time limit, and a cap on the body (and on the entries of a list) with
// the sentence each reader gives past it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/devtools/browser.hpp"
#include "bridge/sources/devtools/target.hpp"
#include "common/core/error.hpp"

namespace bridge::devtools {

struct Cap {
  std::size_t body;            // a body of exactly this many bytes passes
  std::string_view too_large;  // one byte more
  std::size_t entries;         // a list of exactly this many passes (0: not a list)
  std::string_view too_many;
};

inline constexpr Cap browser_version_cap{0x10000, "browser version response too large", 0, ""};
inline constexpr Cap browser_list_cap{0x100000, "browser target list too large", 128, "too many browser tabs"};
inline constexpr Cap application_list_cap{0x100000, "target list too large", 64, "too many targets"};
inline constexpr Cap inspector_list_cap{0x100000, "inspector response too large", 16, "too many inspector targets"};

inline constexpr std::chrono::milliseconds endpoint_time_limit = std::chrono::seconds(3);

// GET "http://127.0.0.1:<port><path>": the body, at most `cap` bytes (else
// `too_large`). A status from 400 to 599, a failed connection and the time
// limit are the HTTP client's errors.
boost::asio::awaitable<common::Result<std::string>> get(std::uint16_t port, std::string_view path,
                                                       std::size_t cap, std::string_view too_large,
                                                       std::chrono::milliseconds limit = endpoint_time_limit);

// "/json/list" read as targets under `cap`, entries counted after reading.
template <Listing L>
boost::asio::awaitable<common::Result<std::vector<Target<L>>>> read_list(
    std::uint16_t port, const Cap& cap, std::chrono::milliseconds limit = endpoint_time_limit);

// "/json/version" under browser_version_cap.
boost::asio::awaitable<common::Result<browser::Version>> read_version(
    std::uint16_t port, std::chrono::milliseconds limit = endpoint_time_limit);

}  // namespace bridge::devtools
