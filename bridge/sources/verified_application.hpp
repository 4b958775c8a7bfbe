// An application (or the controlled browser) with the latest verdict of its
// installation check, the check that refreshes it, and one page that a capture
// can show.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/applications.hpp"
#include "bridge/sources/platform.hpp"
#include "common/core/error.hpp"

namespace bridge::applications {

// The installation check of one catalog entry; platform::verify_application
// in the product, a scripted one in tests.
using Verifier =
    std::function<boost::asio::awaitable<common::Result<platform::Observation>>(const formats::CatalogEntry& entry)>;

// The reason a record carries when the check itself failed.
inline constexpr std::string_view verification_failed = "无法核验本机应用，请重试。";

struct VerifiedApplication {
  formats::CatalogEntry entry;
  std::string reason;                       // why there is no usable process
  std::optional<platform::Process> process;  // the verified main process
  bool installed = false;

  friend bool operator==(const VerifiedApplication&, const VerifiedApplication&) = default;
};

// One page that a capture can show, and the process that serves it.
struct TabEntry {
  std::string id;       // the DevTools target id
  std::string title;    // at most 100 characters where it was cut
  std::string address;  // the page's DevTools WebSocket address
  platform::Process process;

  friend bool operator==(const TabEntry&, const TabEntry&) = default;
};

// Runs the check on the record's entry and stores its verdict (reason, process,
// installed); a failed check leaves no process, not installed and
// verification_failed. Never fails. An empty `verify` is the helper's check.
boost::asio::awaitable<void> verify_installation(VerifiedApplication& application, const Verifier& verify = {});

}  // namespace bridge::applications
