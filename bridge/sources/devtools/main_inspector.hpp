// The main process of an Electron application the desktop launched with an
// inspector port: attaching to it, checking it is that very process, and the
// dialog hook that sends its open dialogs for the captured page to the viewer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/formats/applications.hpp"
#include "bridge/sources/devtools/cdp.hpp"
#include "bridge/sources/devtools/endpoint.hpp"
#include "bridge/sources/devtools/native_hooks.hpp"
#include "bridge/sources/platform.hpp"
#include "bridge/sources/verified_application.hpp"

namespace bridge::inspector {

using boost::asio::awaitable;

// An attached main-process inspector. `session` is empty once the dialog hook
// was disposed.
struct MainInspector {
  native::NativeRequests requests;
  std::optional<cdp::CdpSession> session;
};

// What an attachment waits for and how it verifies the process; the defaults
// are the product's, tests replace them.
struct AttachSettings {
  std::chrono::milliseconds list_limit = devtools::endpoint_time_limit;
  cdp::Limits session_limits{};
  applications::Verifier verify;  // empty: platform::verify_application
};

awaitable<common::Result<MainInspector>> attach_main_process(std::string target_id,
                                                             applications::formats::CatalogEntry entry,
                                                             platform::Process process, AttachSettings settings = {});

// The first target of type "node".
std::optional<devtools::Target<devtools::Listing::inspector>> find_node_target(
    std::vector<devtools::Target<devtools::Listing::inspector>> targets);

// Ends the attachment: disposes the hook, closes the session, clears the requests.
awaitable<void> dispose_dialog_hook(MainInspector& main);

// The dialog hook script with the page target id in place of its placeholder.
std::string dialog_hook_script(std::string_view target_id);

}  // namespace bridge::inspector
